#pragma once

// The program's localized messages that take their own arguments, one class per supported language. They
// stand beside SourceTranslations: the screens use them where a message is formatted rather than translated.

#include <cstdint>
#include <memory>
#include <string>

#include "app/l10n/locale.hpp"

namespace marrobel::l10n {

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;

  // "en" or "zh".
  const std::string& localeName() const { return localeName_; }

  // How many of the items of a transfer are saved: "3 of 5 items saved" / "已保存 3 / 5 项".
  virtual std::string transferItemsSaved(std::int64_t savedCount, std::int64_t totalCount) const = 0;

  // The localizations of the display context; a context in an unsupported language gets English.
  static const AppLocalizations& of(const DisplayContext& context);

 protected:
  explicit AppLocalizations(std::string localeName) : localeName_(std::move(localeName)) {}

 private:
  std::string localeName_;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  AppLocalizationsEn() : AppLocalizations("en") {}
  std::string transferItemsSaved(std::int64_t savedCount, std::int64_t totalCount) const override;
};

class AppLocalizationsZh final : public AppLocalizations {
 public:
  AppLocalizationsZh() : AppLocalizations("zh") {}
  std::string transferItemsSaved(std::int64_t savedCount, std::int64_t totalCount) const override;
};

// A new instance for the locale's language: English for "en", Chinese for "zh". Raises UnsupportedError
// naming the locale for any other language.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const Locale& locale);

// Hands the localizations to the display: which locales it can load and the loaded instance for one. An
// instance is loaded once per language and kept for the run.
class AppLocalizationsDelegate {
 public:
  bool isSupported(const Locale& locale) const;
  // The already loaded instance for a supported locale (loaded on first request).
  const AppLocalizations& load(const Locale& locale) const;
  // The localizations never change, so a new delegate never asks for a reload.
  bool shouldReload(const AppLocalizationsDelegate& previous) const;
};

inline constexpr AppLocalizationsDelegate appLocalizationsDelegate{};

}  // namespace marrobel::l10n
