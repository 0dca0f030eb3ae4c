/*
 * Checks the JSON helpers: range-checked number conversion, typed field access with its error
 * codes, strict parsing, and the round trip of peer text that holds unpaired surrogates. Most
 * failures surface as a FormatError, which formatErrorCode turns into a string to compare; the
 * parsers that take an error_code report through it instead. The tests share no state. The
 * surrogate tests work as a pair, one fixing what must be kept and written back, the other what
 * must be refused.
 */
#include "app/utils/json.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "app/utils/errors.hpp"
#include "format_error_code.hpp"

namespace marrobel {
namespace {

namespace json = boost::json;

using testing::formatErrorCode;

TEST(Json, NumbersToInt64TruncateAndCheckRange) {
  struct Case {
    json::value value;
    std::optional<std::int64_t> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A double is cut toward zero and must then fit: 9223372036854775808.0 is 2^63, one past the
  // largest int64, and is refused, while -2^63 is exactly the smallest and is accepted. Strings,
  // booleans and null are never converted, so "12" fails although it looks like a number.
  const Case cases[] = {
      {json::value(std::int64_t{42}), 42},
      {json::value(std::int64_t{-42}), -42},
      {json::value(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {json::value(std::uint64_t{9223372036854775807ULL}), std::numeric_limits<std::int64_t>::max()},
      {json::value(1.9), 1},
      {json::value(-1.9), -1},
      {json::value(-0.5), 0},
      {json::value(9.2e18), 9200000000000000000LL},
      {json::value(9223372036854775808.0), std::nullopt},
      {json::value(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      {json::value(-9.3e18), std::nullopt},
      {json::value(std::nan("")), std::nullopt},
      {json::value(inf), std::nullopt},
      {json::value(-inf), std::nullopt},
      {json::value("12"), std::nullopt},
      {json::value(true), std::nullopt},
      {json::value(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(jsonToInt64(c.value, "bad"), *c.expected) << json::serialize(c.value);
    } else {
      // formatErrorCode gives "<no error>" when nothing is thrown, so a value accepted by mistake
      // shows up as a mismatch rather than passing silently.
      EXPECT_EQ(formatErrorCode([&] { jsonToInt64(c.value, "bad_number"); }), "bad_number")
          << json::serialize(c.value);
    }
  }
  EXPECT_DOUBLE_EQ(jsonToDouble(json::value(3), "x"), 3.0);
  EXPECT_DOUBLE_EQ(jsonToDouble(json::value(2.5), "x"), 2.5);
  EXPECT_EQ(formatErrorCode([] { jsonToDouble(json::value("2.5"), "x"); }), "x");
}

TEST(Json, ParsedLargeNumbersAreCheckedToo) {
  // "b" is 2^64 - 1, which fits uint64 but not int64. "c" is the smallest negative double, which
  // truncates to 0 and is therefore valid, unlike the equally extreme "a".
  const json::object o =
      jsonParseObject(R"({"a": 1e300, "b": 18446744073709551615, "c": -5e-324, "d": 12.99})");
  EXPECT_EQ(formatErrorCode([&] { jsonRequireInt64(o, "a"); }), "invalid_a");
  EXPECT_EQ(formatErrorCode([&] { jsonRequireInt64(o, "b"); }), "invalid_b");
  EXPECT_EQ(jsonRequireInt64(o, "c"), 0);
  EXPECT_EQ(jsonRequireInt64(o, "d"), 12);
}

TEST(Json, RequiredAndOptionalFieldCodes) {
  const json::object o = jsonParseObject(
      R"({"taskId": "t", "size": "big", "nothing": null, "flag": true, "list": [], "map": {}})");
  EXPECT_EQ(jsonRequireString(o, "taskId"), "t");
  // Without an explicit code, the code is "missing_" or "invalid_" plus the key in snake case, so
  // "localPath" gives "missing_local_path". A required field that is null counts as missing, not
  // as invalid; a value of another type is invalid.
  EXPECT_EQ(formatErrorCode([&] { jsonRequireString(o, "localPath"); }), "missing_local_path");
  EXPECT_EQ(formatErrorCode([&] { jsonRequireString(o, "nothing"); }), "missing_nothing");
  EXPECT_EQ(formatErrorCode([&] { jsonRequireString(o, "flag"); }), "invalid_flag");
  EXPECT_EQ(formatErrorCode([&] { jsonRequireInt64(o, "size"); }), "invalid_size");
  // An explicit last argument replaces the derived code in both situations, a wrong type here and
  // an absent key below.
  EXPECT_EQ(formatErrorCode([&] { jsonRequireInt64(o, "size", "bad_size"); }), "bad_size");
  EXPECT_EQ(formatErrorCode([&] { jsonRequireString(o, "absent", "custom"); }), "custom");
  EXPECT_TRUE(jsonRequireBool(o, "flag"));
  EXPECT_EQ(jsonRequireArray(o, "list").size(), 0u);
  EXPECT_EQ(jsonRequireObject(o, "map").size(), 0u);
  EXPECT_EQ(formatErrorCode([&] { jsonRequireObject(o, "list"); }), "invalid_list");

  // For optional fields null means the same as absent, giving nullopt or a null pointer. A value
  // of the wrong type still throws, so a bad message is not mistaken for one that left the field
  // out.
  EXPECT_EQ(jsonOptionalString(o, "absent"), std::nullopt);
  EXPECT_EQ(jsonOptionalString(o, "nothing"), std::nullopt);
  EXPECT_EQ(formatErrorCode([&] { jsonOptionalString(o, "flag"); }), "invalid_flag");
  EXPECT_EQ(formatErrorCode([&] { jsonOptionalInt64(o, "taskId"); }), "invalid_task_id");
  EXPECT_EQ(jsonOptionalBool(o, "flag"), true);
  EXPECT_EQ(jsonOptionalArray(o, "nothing"), nullptr);
  EXPECT_NE(jsonOptionalObject(o, "map"), nullptr);
  EXPECT_EQ(formatErrorCode([&] { jsonOptionalArray(o, "map", "not_list"); }), "not_list");

  // These two helpers do not throw on a wrong type: jsonStringIfString gives nullopt for the
  // boolean, and jsonIsLiteralTrue gives false for a string or an absent key.
  EXPECT_EQ(jsonStringIfString(o, "flag"), std::nullopt);
  EXPECT_EQ(jsonStringIfString(o, "taskId"), "t");
  EXPECT_TRUE(jsonIsLiteralTrue(o, "flag"));
  EXPECT_FALSE(jsonIsLiteralTrue(o, "taskId"));
  EXPECT_FALSE(jsonIsLiteralTrue(o, "absent"));
}

TEST(Json, ParsingAndHelpers) {
  EXPECT_EQ(formatErrorCode([] { jsonParseObject("[1]"); }), "invalid_json");
  EXPECT_EQ(formatErrorCode([] { jsonParseObject("{", "bad_message"); }), "bad_message");
  // The whole text must be one JSON value, so anything but the value itself after "{}" makes it
  // invalid.
  EXPECT_EQ(formatErrorCode([] { jsonParse("{} trailing"); }), "invalid_json");
  EXPECT_TRUE(jsonParse("null").is_null());
  EXPECT_TRUE(jsonStringOrNull(std::nullopt).is_null());
  EXPECT_EQ(jsonStringOrNull(std::string("x")), json::value("x"));
  EXPECT_EQ(snakeCase("destinationIdentityPublicKey"), "destination_identity_public_key");
  EXPECT_EQ(snakeCase("id"), "id");
}

// A signed message's canonical text is rebuilt from the numbers read, so every decimal number must read as
// the double nearest to its text; Boost.JSON's own parser reads some of these one step off.
TEST(Json, DecimalNumbersReadAsTheNearestDouble) {
  // Cases that are easy to round wrongly: integers too long for 64 bits, the largest and smallest
  // doubles, and 1.000...126, which lies just above the midpoint between 1 and the next double and
  // so must round up even though the deciding digit comes last.
  for (const char* text : {"1902457974099367440724", "17922337320685477580700", "0.3333333333333333",
                           "1.7976931348623157e308", "5e-324", "2.2250738585072011e-308", "-0.1",
                           "1.00000000000000011102230246251565404236316680908203126", "-0.0", "1E+2"}) {
    const double expected = std::strtod(text, nullptr);
    boost::system::error_code error;
    const json::value plain = jsonParse(text, error);
    ASSERT_FALSE(error) << text;
    // The same number is read again beside a lone surrogate escape, so that text needing the
    // surrogate treatment is held to the same precision as plain text.
    const json::value peer = jsonParsePeerText(std::string("[") + text + ",\"\\ud800\"]", error);
    ASSERT_FALSE(error) << text;
    for (const json::value* read : {&plain, &peer.as_array()[0]}) {
      ASSERT_TRUE(read->is_double()) << text;
      const double got = read->get_double();
      // Comparing bytes rather than values tells -0.0 from 0.0, which == treats as equal.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof expected), 0) << text;
    }
  }

  // Shortest round-trip digits of random doubles read back bit for bit.
  std::mt19937_64 random(20261216);
  int misread = 0;
  for (int i = 0; i < 200'000; ++i) {
    // Random bit patterns reach every range of exponents, including subnormals, which random
    // decimal values would hardly touch. Patterns that are infinite or NaN have no JSON form and
    // are skipped below.
    const std::uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    boost::system::error_code error;
    const json::value read = jsonParse(std::string_view(buffer, written.ptr - buffer), error);
    // to_chars may write a whole value without a point or exponent, and that can parse as an
    // integer, so any number kind is accepted and converted before comparing.
    if (error || !read.is_number() || read.to_number<double>() != value) ++misread;
  }
  EXPECT_EQ(misread, 0);
}

TEST(Json, PeerTextKeepsEscapedLoneSurrogatesAndWritesThemBackEscaped) {
  struct Case {
    const char* name;
    std::string text;
    std::string decoded;  // the string's bytes: a lone surrogate in its three-byte form
    std::string written;  // jsonSerialize of the decoded string
  };
  const Case cases[] = {
      {"lone high", R"("x\ud800y")", "x\xED\xA0\x80y", R"("x\ud800y")"},
      {"lone low, upper-case hex", R"("\uDC00")", "\xED\xB0\x80", R"("\udc00")"},
      {"reversed pair", R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD", R"("\ude00\ud83d")"},
      {"proper pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"lone high before a pair", R"("\ud800\ud800\udc00")", "\xED\xA0\x80\xF0\x90\x80\x80",
       "\"\\ud800\xF0\x90\x80\x80\""},
      {"an escaped backslash, then text", R"("\\ud800")", "\\ud800", R"("\\ud800")"},
      {"lone high at the end, after other escapes", R"("\n\"\ud800")", "\n\"\xED\xA0\x80", R"("\n\"\ud800")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::system::error_code error;
    const json::value value = jsonParsePeerText(c.text, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(value.is_string());
    EXPECT_EQ(std::string(value.get_string()), c.decoded);
    EXPECT_EQ(jsonSerialize(value), c.written);
  }

  // Keys too, in member order; a message without surrogates is written exactly as boost::json writes it.
  boost::system::error_code error;
  const json::value object = jsonParsePeerText(R"({"b\udc00":[1,"\ud800"],"a":{"\ud83d":null}})", error);
  ASSERT_FALSE(error);
  EXPECT_EQ(jsonSerialize(object), R"({"b\udc00":[1,"\ud800"],"a":{"\ud83d":null}})");
  const json::value plain = json::parse(R"({"b":[1,2.5,"\u00e9\n"],"a":{"c":null,"d":true}})");
  EXPECT_EQ(jsonSerialize(plain), json::serialize(plain));
  EXPECT_EQ(jsonSerialize(plain.get_object()), json::serialize(plain));

  // Plain text (the log) gets the same escape.
  EXPECT_EQ(escapeSurrogates("a\xED\xA0\x80"
                             "b\xED\xBF\xBF\xE2\x82\xAC"),
            "a\\ud800b\\udfff\xE2\x82\xAC");
  // U+D7FF is the last code point before the surrogates and starts with the same byte, ED, so the
  // second byte has to be looked at as well.
  EXPECT_FALSE(holdsSurrogate("\xED\x9F\xBF"));  // U+D7FF
}

TEST(Json, PeerTextMustBeStrictUtf8AndWellFormedJson) {
  const std::string refused[] = {
      "\"\xED\xA0\x80\"",             // a surrogate in raw bytes is not UTF-8
      "\"\xFF\\ud800\"",              // invalid UTF-8 elsewhere in a text with a lone surrogate escape
      "[\"\\ud800\", \"\xC0\x80\"]",  // an overlong form
      R"("\ud80")",                   // a short escape
      R"(["\ud800")",                 // unterminated
      R"(\ud800)",                    // outside a string
  };
  for (const auto& text : refused) {
    // Refusal is expected through the error code; an exception from the parser would fail the
    // test.
    boost::system::error_code error;
    jsonParsePeerText(text, error);
    EXPECT_TRUE(error) << text;
  }
}

}  // namespace
}  // namespace marrobel
