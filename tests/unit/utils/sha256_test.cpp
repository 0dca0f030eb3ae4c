/*
 * Checks Sha256 against known digests, both in one call and fed in two parts, and then its life
 * cycle: a moved hash carries on where it was, and a finished one refuses further use with
 * StateError.
 */
#include "app/utils/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/utils/errors.hpp"

namespace marrobel {
namespace {

// The FIPS 180-4 example messages (one block, two blocks) and the empty message.
struct Vector {
  std::string message;
  std::string digest;
};
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(Sha256, OneShotAndEverySplitGiveTheStandardDigest) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(Sha256::hex(asBytes(v.message)), v.digest);
    // Both ends are included, so an empty update before or after the whole message must not change
    // the digest.
    for (std::size_t cut = 0; cut <= v.message.size(); ++cut) {
      Sha256 hash;
      hash.update(asBytes(v.message).first(cut));
      hash.update(asBytes(v.message).subspan(cut));
      EXPECT_EQ(hash.finishHex(), v.digest);
    }
  }
  EXPECT_EQ(Sha256::digest(asBytes("abc")).size(), Sha256::kDigestBytes);
}

TEST(Sha256, IsSpentAfterFinishAndMovesItsState) {
  Sha256 first;
  first.update(asBytes("a"));
  // "a" is hashed before the move and "bc" after it, so the digest of "abc" comes out only if the
  // partly filled state moved along.
  Sha256 moved = std::move(first);
  moved.update(asBytes("bc"));
  EXPECT_EQ(moved.finishHex(), kVectors[1].digest);
  EXPECT_TRUE(moved.finished());
  EXPECT_THROW(moved.update(asBytes("x")), StateError);
  EXPECT_THROW(moved.finish(), StateError);
}

}  // namespace
}  // namespace marrobel
