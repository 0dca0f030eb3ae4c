#include "app/services/identity/canonical_json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

#include "app/utils/errors.hpp"

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;

TEST(CanonicalJsonTest, OrdersNestedObjectsAndKeepsArraysAndNulls) {
  const auto value =
      json::parse(R"({ "b": {"z": 1, "a": [{"y": null, "x": true}, 3, "s"]}, "a": "s", "B": false })");
  EXPECT_EQ(canonicalJson(value), R"({"B":false,"a":"s","b":{"a":[{"x":true,"y":null},3,"s"],"z":1}})");
  EXPECT_EQ(canonicalJson(json::parse("[]")), "[]");
  EXPECT_EQ(canonicalJson(json::parse("{}")), "{}");
}

TEST(CanonicalJsonTest, SortsKeysByUtf16CodeUnits) {
  // U+1F600 is written with the surrogates D83D DE00, so it sorts before U+E000 and U+FFFD, although its
  // UTF-8 bytes and its code point are larger.
  json::object object;
  object["\xEE\x80\x80"] = 1;      // U+E000
  object["\xF0\x9F\x98\x80"] = 2;  // U+1F600
  object["\xEF\xBF\xBD"] = 3;      // U+FFFD
  object["\xC3\xA9"] = 4;          // U+00E9
  object["z"] = 5;
  object["\xED\x9F\xBF"] = 6;  // U+D7FF, just below the surrogates
  EXPECT_EQ(canonicalJson(object),
            "{\"z\":5,\"\xC3\xA9\":4,\"\xED\x9F\xBF\":6,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1,"
            "\"\xEF\xBF\xBD\":3}");
  EXPECT_TRUE(utf16Less("\xF0\x9F\x98\x80", "\xEE\x80\x80"));
  EXPECT_FALSE(utf16Less("\xEE\x80\x80", "\xF0\x9F\x98\x80"));
  EXPECT_TRUE(utf16Less("a", "ab"));

  // Lone surrogates among them, and the two forms of one pair, which are the same code units.
  struct Pair {
    const char* a;
    const char* b;
    bool less;
  };
  const Pair pairs[] = {
      {"\xED\xA0\xBDz", "\xF0\x9F\x98\x80", true},  // D83D 007A < D83D DE00
      {"\xED\xA0\xBD", "\xF0\x9F\x98\x80", true},   // a prefix in UTF-16
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD", false},
      {"\xF0\x9F\x98\x80", "\xED\xB0\x80", true},               // D83D < DC00
      {"\xED\xB0\x80", "\xEE\x80\x80", true},                   // DC00 < E000
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80", false},  // equal
      {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"ab\xC3\xA9", "ab\xC3\xA8", false},
      {"ab\xC3\xA9", "abz", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(utf16Less(p.a, p.b), p.less) << p.a << " " << p.b;
}

TEST(CanonicalJsonTest, EscapesExactlyTheRequiredCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\t\n\x0b\f\r", R"("\b\t\n\u000b\f\r")"},
      {"\"\\", R"("\"\\")"},
      {"/\x7f", "\"/\x7f\""},  // "/" and DEL stay as they are
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},  // raw UTF-8
      {"\xED\xA0\xBD", R"("\ud83d")"},                       // lone high surrogate
      {"a\xED\xB8\x80z", R"("a\ude00z")"},                   // lone low surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", "\"\xF0\x9F\x98\x80\""},  // a pair written as UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalJson(json::value(c.input)), c.expected) << c.expected;
  }
  // Keys are escaped the same way.
  json::object object;
  object["a\nb"] = 1;
  EXPECT_EQ(canonicalJson(object), R"({"a\nb":1})");
}

TEST(CanonicalJsonTest, RefusesInvalidUtf8AndNonFiniteNumbers) {
  const std::string invalid[] = {"\xff", "\xC0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xC3", "\x80"};
  for (const auto& text : invalid) {
    EXPECT_THROW(canonicalJson(json::value(text)), ArgumentError);
  }
  EXPECT_THROW(canonicalJson(json::value(std::numeric_limits<double>::infinity())), ArgumentError);
  EXPECT_THROW(canonicalJson(json::value(-std::numeric_limits<double>::infinity())), ArgumentError);
  EXPECT_THROW(canonicalJson(json::value(std::nan(""))), ArgumentError);
}

TEST(CanonicalJsonTest, WritesDoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {-5.0, "-5.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e16, "10000000000000000.0"},
      {1.7e12, "1700000000000.0"},
      {1e20, "100000000000000000000.0"},
      {1.2345678901234568e20, "123456789012345680000.0"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalDouble(c.value), c.expected) << c.expected;
    EXPECT_EQ(canonicalJson(json::value(c.value)), c.expected);
  }
}

TEST(CanonicalJsonTest, WritesIntegersInPlainDecimal) {
  EXPECT_EQ(canonicalJson(json::value(0)), "0");
  EXPECT_EQ(canonicalJson(json::value(-1)), "-1");
  EXPECT_EQ(canonicalJson(json::value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(canonicalJson(json::value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(canonicalJson(json::value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(CanonicalJsonTest, ReencodesReceivedNumbersInTheFormTheSenderWrote) {
  // A number with a fraction or an exponent is a double, any other an integer.
  EXPECT_EQ(canonicalJson(json::parse(R"({"a":1.0,"b":1e2,"c":100,"d":-0.0,"e":-0,"f":1.5E+21,"g":1E-7})")),
            R"({"a":1.0,"b":100.0,"c":100,"d":-0.0,"e":0,"f":1.5e+21,"g":1e-7})");
}

}  // namespace
}  // namespace marrobel
