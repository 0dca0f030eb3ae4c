#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrobel::l10n {

// A language with an optional region, as the display and the platform name it ("zh_CN", "en-US", "zh").
struct Locale {
  std::string languageCode;  // lower case: "en", "zh"
  std::string countryCode;   // upper case, may be empty: "CN", "US"

  // Reads a POSIX locale name ("zh_CN.UTF-8@euro") or a language tag ("zh-Hans-CN"); the encoding, modifier
  // and script are dropped. Gives none for "C", "POSIX" and texts without a language.
  static std::optional<Locale> parse(std::string_view name);

  // "zh" or "zh_CN".
  std::string toString() const;

  bool operator==(const Locale&) const = default;
};

// The display languages of the program, in this order: English, then Chinese.
const std::vector<Locale>& supportedLocales();

// The supported locale for a list of preferred locales: the first preferred locale whose language is
// supported
// ("zh_TW" gives Chinese), else English.
Locale resolveSupportedLocale(const std::vector<Locale>& preferred);

// The platform's preferred locales from the environment, read as gettext and GLib do: the first non-empty of
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG, a colon-separated list; "C" and "POSIX" entries are skipped.
// `getenv` defaults to the process environment.
std::vector<Locale> platformPreferredLocales(const std::function<const char*(const char*)>& getenv = nullptr);

// The platform's current language as the core sees it: "zh" when the platform prefers Chinese, else "en".
std::string platformLanguageCode(const std::function<const char*(const char*)>& getenv = nullptr);

// What a screen knows about where it shows a text: the display locale, already resolved to a supported one.
struct DisplayContext {
  Locale locale;

  const std::string& languageCode() const { return locale.languageCode; }

  // The context of a display in the platform's preferred language.
  static DisplayContext platform(const std::function<const char*(const char*)>& getenv = nullptr);
};

}  // namespace marrobel::l10n
