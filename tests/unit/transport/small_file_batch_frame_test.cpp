/*
 * Checks the small-file batch wire format from both ends: encoder output is compared with literal
 * hex, and the decoder is fed hand-built frames so that malformed ones can be made too. A frame
 * starts with the magic KVBQ, then a big-endian kind and a third word that depends on the kind: a
 * file index for a completion, an entry count for a pack, zero for enable and flush. A pack entry
 * is a 40-byte header (index, length, raw digest) followed by its content. Encoder misuse surfaces
 * as ArgumentError and decoder refusals as error codes, so each has its own helper.
 */
#include "app/models/small_file_batch_frame.hpp"

#include <gtest/gtest.h>

#include "app/utils/errors.hpp"
#include "unit/utils/format_error_code.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel {
namespace {

// Digests are 64 lowercase hex digits here and 32 raw bytes in a frame. This one is made of
// letters because the upper and lower case checks need letters to tell the two apart.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The result of fromHex is dereferenced without a check, so callers must pass well-formed hex.
Bytes hexBytes(std::string_view hex) {
  return *fromHex(hex);
}

using testing::formatErrorCode;

// Joins the parameter name and the message, so one comparison covers both what was blamed and why.
// Other exception types pass through and fail the test.
std::string argumentName(const std::function<void()>& action) {
  try {
    action();
  } catch (const ArgumentError& e) {
    return e.name() + ": " + e.message();
  }
  return "no error";
}

// Builds the 12-byte prefix without validating it, then adds zero bytes. frame(2, 0, 33) is thus
// 45 bytes, one more than the 44 of a completion with its 32-byte digest.
Bytes frame(std::uint32_t kind, std::uint32_t third, std::size_t extra = 0) {
  Bytes out = toBytes("KVBQ");
  appendU32(out, kind);
  appendU32(out, third);
  out.resize(out.size() + extra);
  return out;
}

// The declared length and the number of content bytes written are separate parameters, so that a
// test can make them disagree.
void appendEntry(Bytes& out, std::uint32_t index, std::uint32_t length, const std::string& digest,
                 std::size_t actualBytes) {
  appendU32(out, index);
  appendU32(out, length);
  const Bytes raw = hexBytes(digest);
  out.insert(out.end(), raw.begin(), raw.end());
  out.resize(out.size() + actualBytes, 0x5a);
}

TEST(SmallFileBatchFrame, FixedLayouts) {
  EXPECT_EQ(toHex(encodeSmallFileBatchFlushFrame()),
            "4b56425100000003"
            "00000000");
  // The four bytes of this index all differ, so a wrong byte order would show.
  EXPECT_EQ(toHex(encodeSmallFileCompleteFrame(0x01020304, kDigestB)),
            "4b56425100000002"
            "01020304" +
                kDigestB);
  EXPECT_EQ(toHex(encodeSmallFilePackHeader(128)),
            "4b56425100000004"
            "00000080");

  const Bytes body = toBytes("hi");
  SmallFilePackEntry entry{7, kDigestB, ByteSpan(body), nullptr};
  EXPECT_EQ(toHex(encodeSmallFilePackEntryHeader(entry)),
            "00000007"
            "00000002" +
                kDigestB);
  // 4294967295 is the largest index that four bytes hold. An empty file still takes its full
  // 40-byte header.
  SmallFilePackEntry empty{4294967295LL, kDigestA, {}, nullptr};
  const Bytes pack = encodeSmallFilePackFrame({entry, empty});
  EXPECT_EQ(toHex(pack),
            "4b56425100000004"
            "00000002"
            "00000007"
            "00000002" +
                kDigestB + "6869" +
                "ffffffff"
                "00000000" +
                kDigestA);

  EXPECT_TRUE(hasSmallFileBatchFrameMagic(pack));
  EXPECT_FALSE(hasSmallFileBatchFrameMagic(toBytes("KVB")));
  EXPECT_FALSE(hasSmallFileBatchFrameMagic(toBytes("KVLO....")));
}

TEST(SmallFileBatchFrame, ChunksJoinToTheFrameWithoutCopyingEntryBytes) {
  const Bytes a(1000, 1), b(0), c(33, 3);
  std::vector<SmallFilePackEntry> entries{
      {1, kDigestA, a, nullptr}, {2, kDigestB, b, nullptr}, {3, kDigestA, c, nullptr}};
  SmallFilePackChunks chunks = encodeSmallFilePackChunks(entries);
  // One chunk for the pack header, then a header and a content chunk for each of the three
  // entries: 1 + 3 * 2 = 7. Contents sit at the even positions, and equal pointers show that they
  // were not copied.
  ASSERT_EQ(chunks.chunks.size(), 7u);
  EXPECT_EQ(chunks.chunks[2].data(), a.data());
  EXPECT_EQ(chunks.chunks[6].data(), c.data());
  // Reading from the moved-to object checks that the header chunks stay valid after a move.
  SmallFilePackChunks moved = std::move(chunks);
  Bytes joined;
  for (auto chunk : moved.chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(joined, encodeSmallFilePackFrame(entries));
  EXPECT_EQ(moved.totalBytes(), joined.size());

  // Streaming a pack header by header gives the same bytes.
  Bytes streamed = encodeSmallFilePackHeader(entries.size());
  for (const auto& entry : entries) {
    const Bytes header = encodeSmallFilePackEntryHeader(entry);
    streamed.insert(streamed.end(), header.begin(), header.end());
    streamed.insert(streamed.end(), entry.bytes.begin(), entry.bytes.end());
  }
  EXPECT_EQ(streamed, joined);
}

TEST(SmallFileBatchFrame, DecodesEveryKindAndGivesViews) {
  EXPECT_EQ(decodeSmallFileBatchFrame(frame(1, 0)).kind, SmallFileBatchFrameKind::enable);
  EXPECT_EQ(decodeSmallFileBatchFrame(encodeSmallFileBatchFlushFrame()).kind, SmallFileBatchFrameKind::flush);

  // Both cases of hex give the same raw bytes, so this pins the case of the text that the decoder
  // makes from them.
  const Bytes upper = hexBytes(std::string(64, 'A'));
  Bytes complete = frame(2, 42);
  complete.insert(complete.end(), upper.begin(), upper.end());
  const auto decodedComplete = decodeSmallFileBatchFrame(complete);
  EXPECT_EQ(decodedComplete.kind, SmallFileBatchFrameKind::fileComplete);
  EXPECT_EQ(decodedComplete.fileIndex, 42);
  EXPECT_EQ(decodedComplete.sha256, std::string(64, 'a'));  // always lowercase

  // One empty file: 52 bytes.
  auto single = std::make_shared<const Bytes>(encodeSmallFilePackFrame({{9, kDigestA, {}, nullptr}}));
  // 12 bytes of frame prefix plus the 40-byte entry header. The same sum is the content offset
  // checked further down.
  ASSERT_EQ(single->size(), 52u);
  const auto one = decodeSmallFileBatchFrame(single);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.entries[0].fileIndex, 9);
  EXPECT_TRUE(one.entries[0].bytes.empty());

  const Bytes payload = toBytes("payload");
  auto shared = std::make_shared<const Bytes>(encodeSmallFilePackFrame({{1, kDigestB, payload, nullptr}}));
  // Taken before the pointer is moved into the decoder; the buffer itself stays where it is, so
  // the address can still be compared.
  const std::uint8_t* base = shared->data();
  auto decoded = decodeSmallFileBatchFrame(std::move(shared));
  ASSERT_EQ(decoded.entries.size(), 1u);
  EXPECT_EQ(decoded.entries[0].bytes.data(), base + 52);  // a view, not a copy
  EXPECT_EQ(asText(decoded.entries[0].bytes), "payload");
  EXPECT_EQ(decoded.entries[0].sha256, kDigestB);
  EXPECT_NE(decoded.entries[0].owner, nullptr);  // the frame lives on with the entry
}

TEST(SmallFileBatchFrame, DecoderErrorCodes) {
  Bytes complete45 = frame(2, 0, 33);
  // The count promises three entries but two follow, so the bytes run out. The reverse mismatch
  // below leaves bytes over and has its own code.
  Bytes twoSaysThree = frame(4, 3);
  appendEntry(twoSaysThree, 0, 1, kDigestA, 1);
  appendEntry(twoSaysThree, 1, 1, kDigestA, 1);
  Bytes threeSaysTwo = frame(4, 2);
  for (int i = 0; i < 3; ++i) appendEntry(threeSaysTwo, i, 0, kDigestA, 0);
  // 33554433 is one byte over the payload limit. The pastEnd case stays far below it but claims 5
  // bytes where 4 remain; both give the same code.
  Bytes tooLong = frame(4, 1);
  appendEntry(tooLong, 0, 33554433, kDigestA, 0);
  Bytes pastEnd = frame(4, 1);
  appendEntry(pastEnd, 0, 5, kDigestA, 4);
  // Kind and count stay plausible, so the expected code must come from the magic and not from the
  // absent entry.
  Bytes kvlo = frame(4, 1);
  kvlo[3] = 'O';
  kvlo[2] = 'L';

  // The unknown kinds 0 and 5 share the completion's code. The count of 129 comes with 129 * 40
  // bytes, enough for that many empty entries, so the count itself is what gets refused.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(11, 'K'), "invalid_small_file_batch_frame"},
      {kvlo, "invalid_small_file_batch_frame"},
      {frame(1, 1), "invalid_small_file_batch_enable"},
      {frame(1, 0, 1), "invalid_small_file_batch_enable"},
      {frame(3, 0, 1), "invalid_small_file_batch_flush"},
      {frame(3, 1), "invalid_small_file_batch_flush"},
      {frame(5, 0), "invalid_small_file_batch_complete"},
      {frame(0, 0), "invalid_small_file_batch_complete"},
      {complete45, "invalid_small_file_batch_complete"},
      {frame(2, 0, 31), "invalid_small_file_batch_complete"},
      {frame(4, 0, 40), "invalid_small_file_pack_count"},
      {frame(4, 129, 129 * 40), "invalid_small_file_pack_count"},
      {twoSaysThree, "truncated_small_file_pack"},
      {threeSaysTwo, "trailing_small_file_pack_bytes"},
      {tooLong, "invalid_small_file_pack_length"},
      {pastEnd, "invalid_small_file_pack_length"},
  };
  for (const auto& [bytes, code] : cases) {
    EXPECT_EQ(formatErrorCode([&] { decodeSmallFileBatchFrame(ByteSpan(bytes)); }), code)
        << toHex(bytes).substr(0, 40);
  }
}

TEST(SmallFileBatchFrame, PayloadLimitIsTheSameForEncoderAndDecoder) {
  // One entry filling the payload exactly: 40 + n == 33554432.
  const Bytes big(kSmallFilePackMaxPayloadBytes - 40, 0x11);
  const Bytes frameBytes = encodeSmallFilePackFrame({{0, kDigestA, big, nullptr}});
  EXPECT_EQ(frameBytes.size(), 12 + kSmallFilePackMaxPayloadBytes);
  EXPECT_EQ(decodeSmallFileBatchFrame(ByteSpan(frameBytes)).entries[0].bytes.size(), big.size());

  const Bytes over(kSmallFilePackMaxPayloadBytes - 39, 0x11);
  EXPECT_EQ(argumentName([&] {
              encodeSmallFilePackFrame({{0, kDigestA, over, nullptr}});
            }),
            "pack payload: 33554433");
  // The encoder refuses this frame, so it is built by hand. The content length, 33554393, is
  // within the limit on its own; its 40-byte header takes the payload one byte over, which gives
  // the count code and not the length code.
  Bytes overFrame = frame(4, 1);
  appendEntry(overFrame, 0, static_cast<std::uint32_t>(over.size()), kDigestA, over.size());
  EXPECT_EQ(formatErrorCode([&] { decodeSmallFileBatchFrame(ByteSpan(overFrame)); }),
            "invalid_small_file_pack_count");
}

TEST(SmallFileBatchFrame, EncoderArgumentErrors) {
  const std::vector<SmallFilePackEntry> tooMany(129, SmallFilePackEntry{0, kDigestA, {}, nullptr});
  EXPECT_EQ(argumentName([&] { encodeSmallFilePackFrame({}); }), "entries: 0");
  EXPECT_EQ(argumentName([&] { encodeSmallFilePackChunks(tooMany); }), "entries: 129");
  EXPECT_EQ(argumentName([&] { encodeSmallFilePackHeader(0); }), "entries: 0");
  EXPECT_EQ(argumentName([&] {
              encodeSmallFilePackFrame({{-1, kDigestA, {}, nullptr}});
            }),
            "fileIndex: Value not in range");
  // One past the largest four-byte value: it is refused, not wrapped round to 0.
  EXPECT_EQ(argumentName([&] { encodeSmallFileCompleteFrame(4294967296LL, kDigestA); }),
            "fileIndex: Value not in range");
  // The decoder produces lowercase itself, but the encoder refuses uppercase instead of converting
  // it. A digest of 63 digits gets the same message.
  EXPECT_EQ(argumentName([&] { encodeSmallFileCompleteFrame(1, std::string(64, 'A')); }),
            "sha256: must be lowercase SHA-256");
  EXPECT_EQ(argumentName([&] {
              encodeSmallFilePackFrame({{1, kDigestA.substr(1), {}, nullptr}});
            }),
            "sha256: must be lowercase SHA-256");
}

}  // namespace
}  // namespace marrobel
