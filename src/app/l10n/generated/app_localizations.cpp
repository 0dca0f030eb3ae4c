/*
 * Formats the saved-items message in English or Chinese and picks the class by language code
 * alone, so "zh_TW" and "zh" are served alike. `of` replaces an unsupported locale before it asks
 * the delegate, which goes through the look-up once per language and then gives out references to
 * the same object. A direct look-up instead makes an object that the caller owns.
 */
#include "app/l10n/generated/app_localizations.hpp"

#include "app/utils/errors.hpp"

namespace marrobel::l10n {

std::string AppLocalizationsEn::transferItemsSaved(std::int64_t savedCount, std::int64_t totalCount) const {
  // Always the plural: "1 of 1 items saved".
  return std::to_string(savedCount) + " of " + std::to_string(totalCount) + " items saved";
}

std::string AppLocalizationsZh::transferItemsSaved(std::int64_t savedCount, std::int64_t totalCount) const {
  return "已保存 " + std::to_string(savedCount) + " / " + std::to_string(totalCount) + " 项";
}

namespace {

[[noreturn]] void throwUnsupportedLocale(const Locale& locale) {
  throw UnsupportedError("AppLocalizations cannot load the unsupported locale \"" + locale.toString() +
                         "\"; the supported locales are en and zh");
}

}  // namespace

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const Locale& locale) {
  if (locale.languageCode == "en") return std::make_unique<AppLocalizationsEn>();
  if (locale.languageCode == "zh") return std::make_unique<AppLocalizationsZh>();
  throwUnsupportedLocale(locale);
}

// The languages are spelled out separately here, in the look-up, in `load` and in
// supportedLocales, so a new one has to be added to all four.
bool AppLocalizationsDelegate::isSupported(const Locale& locale) const {
  return locale.languageCode == "en" || locale.languageCode == "zh";
}

const AppLocalizations& AppLocalizationsDelegate::load(const Locale& locale) const {
  if (locale.languageCode == "en") {
    static const std::unique_ptr<AppLocalizations> english = lookupAppLocalizations(locale);
    return *english;
  }
  if (locale.languageCode == "zh") {
    static const std::unique_ptr<AppLocalizations> chinese = lookupAppLocalizations(locale);
    return *chinese;
  }
  // Never asked for behind isSupported; the same failure as a direct look-up.
  throwUnsupportedLocale(locale);
}

bool AppLocalizationsDelegate::shouldReload(const AppLocalizationsDelegate&) const {
  return false;
}

const AppLocalizations& AppLocalizations::of(const DisplayContext& context) {
  // With "fr" the test fails and the first supported locale, "en", is loaded, so `load` is not
  // reached with a language it would throw for.
  Locale locale =
      appLocalizationsDelegate.isSupported(context.locale) ? context.locale : supportedLocales().front();
  return appLocalizationsDelegate.load(locale);
}

}  // namespace marrobel::l10n
