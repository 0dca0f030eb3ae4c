/*
 * Checks the way from a locale name to the texts of the interface: parsing a name, choosing a
 * language from the environment, matching it against the supported locales and fetching the texts.
 * English is the fallback when choosing, while a direct lookup of an unsupported language throws.
 * The environment is passed in as a function, so the process's own variables play no part.
 */
#include "app/l10n/locale.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/l10n/generated/app_localizations.hpp"
#include "app/utils/errors.hpp"

namespace marrobel::l10n {}
namespace marrobel {
using namespace marrobel::l10n;
}  // namespace marrobel

namespace marrobel {
namespace {

TEST(Locale, ParsesPosixNamesAndLanguageTags) {
  // The codeset, the modifier and a script part such as Hans are dropped, and the language is
  // lowercased. A region may be digits, as in es-419. The names C and POSIX carry no language and
  // give no locale.
  const std::pair<std::string_view, std::optional<Locale>> cases[] = {
      {"zh_CN.UTF-8", Locale{"zh", "CN"}},
      {"zh_TW", Locale{"zh", "TW"}},
      {"zh-Hans-CN", Locale{"zh", "CN"}},
      {"zh-Hant", Locale{"zh", ""}},
      {"en_US.UTF-8@euro", Locale{"en", "US"}},
      {"EN", Locale{"en", ""}},
      {"es-419", Locale{"es", "419"}},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(Locale::parse(name), expected) << name;
  EXPECT_EQ(Locale({"zh", "CN"}).toString(), "zh_CN");
  EXPECT_EQ(Locale({"en", ""}).toString(), "en");
}

TEST(Locale, PlatformLanguageFollowsTheEnvironmentInItsUsualOrder) {
  using Env = std::map<std::string, std::string>;
  // LANGUAGE goes before LC_ALL, then LC_MESSAGES, then LANG. A LANGUAGE list without a supported
  // entry still decides: with fr:de the result is English, although LANG asks for Chinese.
  const std::pair<Env, std::string> cases[] = {
      {{}, "en"},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {{{"LANG", "zh_HK.Big5"}}, "zh"},
      {{{"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}}, "zh"},
      {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}, "en"},
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "zh"},
      {{{"LANGUAGE", "zh_CN:en"}, {"LC_ALL", "en_US.UTF-8"}}, "zh"},
      {{{"LANGUAGE", "en:zh"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
      // The first supported language of the list counts.
      {{{"LANGUAGE", "fr:zh_CN:en"}}, "zh"},
      {{{"LANGUAGE", "fr:de"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
      // An empty variable does not count.
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, "zh"},
  };
  for (const auto& [env, expected] : cases) {
    // Like the C function, this returns null for an unset variable, while an empty one gives an
    // empty string. The pointer stays valid because the map outlives both calls.
    auto getenv = [&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(platformLanguageCode(getenv), expected);
    EXPECT_EQ(DisplayContext::platform(getenv).languageCode(), expected);
  }
}

TEST(Locale, ResolvesAmongTheSupportedLocales) {
  // An assertion that stops the test, because the next lines index both entries.
  ASSERT_EQ(supportedLocales().size(), 2u);
  EXPECT_EQ(supportedLocales()[0].languageCode, "en");
  EXPECT_EQ(supportedLocales()[1].languageCode, "zh");
  EXPECT_EQ(resolveSupportedLocale({}).languageCode, "en");
  // Japanese is passed over, and zh_TW matches by language alone although the supported entry has
  // its own region setting.
  EXPECT_EQ(resolveSupportedLocale({Locale{"ja", "JP"}, Locale{"zh", "TW"}}).languageCode, "zh");
  EXPECT_EQ(resolveSupportedLocale({Locale{"en", "GB"}, Locale{"zh", "CN"}}).languageCode, "en");
}

TEST(AppLocalizations, TransferItemsSaved) {
  const AppLocalizations& english = AppLocalizations::of(DisplayContext{Locale{"en", "US"}});
  const AppLocalizations& chinese = AppLocalizations::of(DisplayContext{Locale{"zh", "CN"}});
  EXPECT_EQ(english.localeName(), "en");
  EXPECT_EQ(chinese.localeName(), "zh");
  EXPECT_EQ(english.transferItemsSaved(1, 1), "1 of 1 items saved");
  // The count is inserted without thousands separators.
  EXPECT_EQ(english.transferItemsSaved(3, 12000), "3 of 12000 items saved");
  EXPECT_EQ(chinese.transferItemsSaved(1, 1), "已保存 1 / 1 项");
  EXPECT_EQ(chinese.transferItemsSaved(0, 5), "已保存 0 / 5 项");
  // Loaded once per language.
  EXPECT_EQ(&AppLocalizations::of(DisplayContext{Locale{"zh", ""}}), &chinese);
  // Comparing addresses shows that French shares the English object and gets no copy of its own.
  EXPECT_EQ(&AppLocalizations::of(DisplayContext{Locale{"fr", ""}}), &english);
}

TEST(AppLocalizations, DelegateAndLookup) {
  EXPECT_TRUE(appLocalizationsDelegate.isSupported(Locale{"en", ""}));
  EXPECT_TRUE(appLocalizationsDelegate.isSupported(Locale{"zh", "TW"}));
  EXPECT_FALSE(appLocalizationsDelegate.isSupported(Locale{"fr", ""}));
  EXPECT_FALSE(appLocalizationsDelegate.shouldReload(appLocalizationsDelegate));
  EXPECT_EQ(lookupAppLocalizations(Locale{"en", ""})->localeName(), "en");
  EXPECT_EQ(lookupAppLocalizations(Locale{"zh", "CN"})->localeName(), "zh");
  // The exception is caught by hand because its message is checked too: it must name the locale in
  // the underscore form.
  try {
    lookupAppLocalizations(Locale{"fr", "FR"});
    FAIL() << "no error";
  } catch (const UnsupportedError& e) {
    EXPECT_NE(std::string(e.what()).find("fr_FR"), std::string::npos) << e.what();
  }
  // Loading through the delegate doesn't fall back to English either.
  EXPECT_THROW(appLocalizationsDelegate.load(Locale{"de", ""}), UnsupportedError);
}

}  // namespace
}  // namespace marrobel
