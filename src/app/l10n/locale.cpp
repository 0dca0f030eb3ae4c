/*
 * Reads locale names into a language and an optional region, and chooses the display language from
 * the environment. One variable supplies a colon-separated list, its entries are parsed one by one
 * with unusable ones dropped, and the first entry in a supported language decides. The result is
 * the supported locale itself, so the preferred region is not carried over, and English is the
 * answer when nothing fits.
 */
#include "app/l10n/locale.hpp"

#include <cctype>
#include <cstdlib>

namespace marrobel::l10n {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool allAlpha(std::string_view s) {
  for (char c : s) {
    if (!isAlpha(c)) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<Locale> Locale::parse(std::string_view name) {
  // Drop the encoding and modifier of a POSIX name.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;

  std::vector<std::string_view> parts;
  while (true) {
    auto cut = name.find_first_of("_-");
    // The piece is stored before the end test, so there is at least one part and `parts[0]` is
    // valid. "zh-Hans-CN" gives "zh", "Hans" and "CN".
    parts.push_back(name.substr(0, cut));
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  std::string_view language = parts[0];
  if (language.size() < 2 || language.size() > 8 || !allAlpha(language)) return std::nullopt;

  Locale locale{lower(language), {}};
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // A region is two letters or three digits; a four-letter script ("Hans") is skipped.
    if ((part.size() == 2 && allAlpha(part)) || (part.size() == 3 && allDigits(part))) {
      locale.countryCode = upper(part);
      break;
    }
  }
  return locale;
}

std::string Locale::toString() const {
  return countryCode.empty() ? languageCode : languageCode + "_" + countryCode;
}

const std::vector<Locale>& supportedLocales() {
  static const std::vector<Locale> locales = {Locale{"en", {}}, Locale{"zh", {}}};
  return locales;
}

Locale resolveSupportedLocale(const std::vector<Locale>& preferred) {
  // The preferred list is the outer loop, so the user's order beats the program's: "fr", "zh_TW",
  // "en" gives Chinese.
  for (const Locale& locale : preferred) {
    for (const Locale& supported : supportedLocales()) {
      if (supported.languageCode == locale.languageCode) return supported;
    }
  }
  return supportedLocales().front();
}

std::vector<Locale> platformPreferredLocales(const std::function<const char*(const char*)>& getenv) {
  auto read = [&](const char* name) -> std::string_view {
    // An empty function object tests false and selects the process environment. The view does not
    // own the text, so the variable must stay unchanged until the list has been parsed.
    const char* value = getenv ? getenv(name) : std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
  };
  std::string_view list;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    list = read(name);
    // The search ends at the first non-empty variable even if none of its entries is usable:
    // LANGUAGE="fr" with LANG="zh_CN" ends in English.
    if (!list.empty()) break;
  }
  std::vector<Locale> locales;
  while (!list.empty()) {
    auto cut = list.find(':');
    if (auto locale = Locale::parse(list.substr(0, cut))) locales.push_back(std::move(*locale));
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return locales;
}

std::string platformLanguageCode(const std::function<const char*(const char*)>& getenv) {
  return resolveSupportedLocale(platformPreferredLocales(getenv)).languageCode;
}

DisplayContext DisplayContext::platform(const std::function<const char*(const char*)>& getenv) {
  return DisplayContext{resolveSupportedLocale(platformPreferredLocales(getenv))};
}

}  // namespace marrobel::l10n
