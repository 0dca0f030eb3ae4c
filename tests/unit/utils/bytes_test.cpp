/*
 * Pins the byte helpers to written-out values: big-endian integers, hex, padded and URL-safe
 * Base64, and equality of byte ranges, with the exact texts of the error types at the end.
 * Encoders and decoders are both held to literals, so a mistake that cancels out in a round trip
 * still shows. Decoders signal bad input by a result that tests as false. The tests share no
 * state.
 */
#include "app/utils/bytes.hpp"

#include <gtest/gtest.h>

#include "app/utils/errors.hpp"

namespace marrobel {
namespace {

TEST(Bytes, BigEndianRoundTrip) {
  Bytes out;
  appendU16(out, 0x0102);
  appendU32(out, 0x03040506);
  appendU64(out, 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(toHex(out), "0102030405060708090a0b0c0d0e");
  EXPECT_EQ(getU16(out.data()), 0x0102);
  // The appends leave no gaps, so the 2-byte value puts the next at offset 2, and its 4 bytes put
  // the last at 6.
  EXPECT_EQ(getU32(out.data() + 2), 0x03040506u);
  EXPECT_EQ(getU64(out.data() + 6), 0x0708090a0b0c0d0eULL);
}

TEST(Bytes, HexIsStrict) {
  EXPECT_EQ(fromHex("00ffA0"), (Bytes{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(fromHex("abc"));
  EXPECT_FALSE(fromHex("zz"));
  EXPECT_TRUE(isLowerHexDigest(std::string(64, 'a')));
  // Upper case fails here although fromHex accepts it.
  EXPECT_FALSE(isLowerHexDigest(std::string(64, 'A')));
  EXPECT_FALSE(isLowerHexDigest(std::string(63, 'a')));
}

// RFC 4648 section 10 vectors.
TEST(Bytes, Base64Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
    auto decoded = base64Decode(encoded);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(asText(*decoded), plain);
    std::string url = encoded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64UrlEncode(asBytes(plain)), url);
    EXPECT_EQ(asText(*base64UrlDecode(url)), plain);
  }
}

TEST(Bytes, Base64RejectsLooseInput) {
  // "Zh==" fails on its leftover bits: h is 33 (100001), and its low four bits must be zero, as in
  // g (100000).
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm 9v", "Zm-v", "Zm_v"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  // Texts of padding alone once made the padding scan read before the text (the sanitizer run shows it).
  for (const char* bad : {"Z", "Zh", "Zm+v", "Zm/v", "Zg=", "=", "=="}) {
    EXPECT_FALSE(base64UrlDecode(bad)) << bad;
  }
  EXPECT_FALSE(base64Decode("="));
  // The values 62, 63 and 60 give 111110 111111 111100, read as fb, ff and two spare zero bits.
  EXPECT_EQ(*base64UrlDecode("-_8"), (Bytes{0xfb, 0xff}));
}

TEST(Bytes, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals(asBytes("abc"), asBytes("abc")));
  EXPECT_FALSE(constantTimeEquals(asBytes("abc"), asBytes("abd")));
  EXPECT_FALSE(constantTimeEquals(asBytes("abc"), asBytes("ab")));
  EXPECT_TRUE(constantTimeEquals({}, {}));
}

TEST(Errors, TextForms) {
  EXPECT_STREQ(FormatError("bad_code").what(), "FormatException: bad_code");
  EXPECT_STREQ(StateError("closed").what(), "Bad state: closed");
  EXPECT_STREQ(UnsupportedError("x").what(), "Unsupported operation: x");
  EXPECT_STREQ(GenericError("Receiver busy").what(), "Exception: Receiver busy");
  EXPECT_STREQ(ArgumentError("size", "must not be negative").what(),
               "Invalid argument(s) (size): must not be negative");
  EXPECT_EQ(errorText(std::make_exception_ptr(TimeoutError())), "TimeoutException: Future not completed");
}

}  // namespace
}  // namespace marrobel
