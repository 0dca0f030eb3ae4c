/*
 * Checks the functions that turn host names and identity fields into a readable device name, and
 * that decide whether a stored name was chosen by the user. Inputs go in as plain text or JSON and
 * the result is compared as a whole, except for the default name of the running machine, whose
 * host part varies. The longer rules run as tables that print the failing input. No state passes
 * from one test to the next.
 */
#include "app/services/identity/device_name_service.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/services/identity/imports.hpp"
namespace marrobel {
using namespace marrobel::identity;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace json = boost::json;

// The two bytes are the UTF-8 form of the middle dot U+00B7, with a space on each side.
const std::string kDot = " \xC2\xB7 ";

TEST(DeviceNameServiceTest, DefaultNameIsThePlatformAndTheHost) {
  EXPECT_EQ(DeviceNameService::defaultNameForHost("Studio.local"), "Linux" + kDot + "Studio");
  EXPECT_EQ(DeviceNameService::defaultNameForHost("Mac-mini.LOCAL"), "Linux" + kDot + "Mac-mini");
  EXPECT_EQ(DeviceNameService::defaultNameForHost("box.LoCaL"), "Linux" + kDot + "box");
  // The suffix is ".local" with its dot, in any letter case and only at the end, so "local" and
  // "my.localhost" stay whole.
  EXPECT_EQ(DeviceNameService::defaultNameForHost("local"), "Linux" + kDot + "local");
  EXPECT_EQ(DeviceNameService::defaultNameForHost("my.localhost"), "Linux" + kDot + "my.localhost");
  EXPECT_EQ(DeviceNameService::defaultNameForHost(""), "Linux");
  EXPECT_EQ(DeviceNameService::defaultNameForHost(" \t\x01studio\x7f "), "Linux" + kDot + "studio");
  const std::string resolved = DeviceNameService::resolveDefaultName();
  // rfind with position 0 can match only at the start, so this is a prefix test that holds for any
  // host name.
  EXPECT_EQ(resolved.rfind("Linux", 0), 0u);
}

TEST(DeviceNameServiceTest, FormatIdentityTable) {
  struct Case {
    const char* fields;
    std::string expected;
  };
  // A name has up to two parts: system with version, then the host or, without one, manufacturer
  // and model. The manufacturer is left out when the model already starts with it, so "google" and
  // "Google Pixel 8" give "Google Pixel 8". A manufacturer alone names nothing and gives the
  // fallback. Numbers and booleans are taken as text, while null or only control characters count
  // as absent.
  const Case cases[] = {
      {R"({"system":"Android","version":"14","manufacturer":"google","model":"Pixel 8"})",
       "Android 14" + kDot + "Google Pixel 8"},
      {R"({"system":"Android","version":"14","manufacturer":"google","model":"Google Pixel 8"})",
       "Android 14" + kDot + "Google Pixel 8"},
      {R"({"system":"Android","manufacturer":"HP","model":"Chromebook"})",
       "Android" + kDot + "HP Chromebook"},
      {R"({"manufacturer":"","model":"Pixel"})", "Pixel"},
      {R"({"manufacturer":"acme"})", "Marrobel"},
      {R"({"system":"iOS"})", "iOS" + kDot + "iPhone/iPad"},
      {R"({"system":"iPadOS","version":"17"})", "iPadOS 17" + kDot + "iPhone/iPad"},
      {R"({"system":"iOS","hostname":"Phone.local"})", "iOS" + kDot + "Phone"},
      {R"({"system":"Linux","hostname":"box","model":"ignored when there is a host"})",
       "Linux" + kDot + "box"},
      {R"({})", "Marrobel"},
      {R"({"system":null,"version":14,"hostname":true})", "14" + kDot + "true"},
      {R"({"version":14.0})", "14.0"},
      {R"({"system":"  \u0000 ","hostname":"\u001f"})", "Marrobel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceNameService::formatIdentity(json::parse(c.fields).as_object()), c.expected) << c.fields;
  }
}

TEST(DeviceNameServiceTest, FormatIdentityCutsTo64CodeUnits) {
  json::object fields;
  fields["hostname"] = std::string(80, 'h');
  // The limit is counted in UTF-16 code units, not bytes.
  EXPECT_EQ(DeviceNameService::formatIdentity(fields), std::string(64, 'h'));

  // 63 ASCII characters and an emoji: the emoji would be cut in half, so it is left out.
  fields["hostname"] = std::string(63, 'h') + "\xF0\x9F\x98\x80" + "tail";
  EXPECT_EQ(DeviceNameService::formatIdentity(fields), std::string(63, 'h'));
  fields["hostname"] = std::string(62, 'h') + "\xF0\x9F\x98\x80" + "tail";
  // The emoji takes two units, so 62 + 2 = 64 fits exactly and only the tail is lost.
  EXPECT_EQ(DeviceNameService::formatIdentity(fields), std::string(62, 'h') + "\xF0\x9F\x98\x80");
  // Non-ASCII characters of the basic plane count one unit each.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xE6\x97\xA5";
  fields["hostname"] = wide;
  // Each character is three bytes but one unit, so 64 of the 70 remain, which is 192 bytes.
  EXPECT_EQ(DeviceNameService::formatIdentity(fields), wide.substr(0, 64 * 3));
}

TEST(DeviceNameServiceTest, DisplayTokenAndClean) {
  // Only a lower-case first letter is changed; the rest of the token keeps its case.
  EXPECT_EQ(DeviceNameService::displayToken("apple"), "Apple");
  EXPECT_EQ(DeviceNameService::displayToken("HP"), "HP");
  EXPECT_EQ(DeviceNameService::displayToken("Samsung"), "Samsung");
  EXPECT_EQ(DeviceNameService::displayToken(""), "");
  EXPECT_EQ(DeviceNameService::displayToken("1plus"), "1plus");
  // The cast picks the overload that takes a JSON pointer, as clean also accepts text.
  EXPECT_EQ(DeviceNameService::clean(static_cast<const json::value*>(nullptr)), "");
  // A default-constructed json::value holds null.
  const json::value nullValue;
  EXPECT_EQ(DeviceNameService::clean(&nullValue), "");
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(DeviceNameService::clean("\xC2\xA0\xE3\x80\x80 a\tb \xC2\xA0"), "ab");
}

TEST(DeviceNameServiceTest, IsCustomName) {
  struct Case {
    std::optional<std::string> name;
    std::optional<bool> flag;
    bool expected;
  };
  // A blank or absent name is not custom, whatever the flag says. Otherwise a given flag decides,
  // and without one the name is custom unless, once trimmed, it equals one of the two earlier
  // default names. The English texts are not among those defaults.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, true, false},
      {"   ", true, false},
      {" \t ", std::nullopt, false},
      {"Work Mac", std::nullopt, true},
      {"Work Mac", false, false},
      {"\xE6\x88\x91\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91", std::nullopt, false},  // earlier "My computer"
      {"\xE6\x88\x91\xE7\x9A\x84\xE6\x89\x8B\xE6\x9C\xBA", std::nullopt, false},  // earlier "My phone"
      {" \xE6\x88\x91\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91 ", std::nullopt, false},
      {"\xE6\x88\x91\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91", true, true},
      {"My computer", std::nullopt, true},
      {"My phone", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceNameService::isCustomName(c.name, c.flag), c.expected) << c.name.value_or("<none>");
  }
}

}  // namespace
}  // namespace marrobel
