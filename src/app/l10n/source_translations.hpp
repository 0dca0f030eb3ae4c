#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/l10n/locale.hpp"

namespace marrobel::l10n {

// Translates the texts the program shows. The program's own texts are English source texts and stay English
// until they are shown; a Chinese display gets them through an exact-text table and sentence templates, and
// Chinese texts (from peers, or stored earlier) become English for any other display through the same table
// read the other way, the error templates and a list of Chinese sentence patterns. A text nothing covers is
// shown unchanged.
//
// The tables are built on first use and never change; every operation is synchronous and may be called from
// any thread.
class SourceTranslations {
 public:
  SourceTranslations() = delete;

  // The text for the display language of the context.
  static std::string of(const DisplayContext& context, std::string_view text);

  // The text for a language code: Chinese for "zh", English for every other code. An English display passes a
  // text without Han characters through without any look-up.
  static std::string forLanguage(std::string_view languageCode, std::string_view text);

  // An error text for the display language of the context: one leading "Bad state: ", "Exception: ",
  // "FormatException: " or "Unsupported operation: " is removed first. Outside Chinese, a Chinese detail that
  // nothing translates becomes "An unexpected error occurred".
  static std::string errorOf(const DisplayContext& context, std::string_view errorText);

  // The English source text of a Chinese table text, else the label unchanged.
  static std::string canonicalLabel(std::string_view label);

  // The English source text of a Chinese table text, or none ("我的电脑" gives "My computer").
  static std::optional<std::string> previousLabel(std::string_view label);

  // Whether the message carries the incomplete-Live-Photo text, in English or in Chinese.
  static bool containsMessage(std::string_view message);

  // How many times a translation consulted the tables since the start of the process. Diagnostics: it shows
  // that English texts cost nothing.
  static std::uint64_t tableLookups();
};

// The string extension the screens use: `localized(text, context)` and `localizedError(text, context)`.
struct LocalizedSourceText {
  static std::string localized(std::string_view text, const DisplayContext& context) {
    return SourceTranslations::of(context, text);
  }
  static std::string localizedError(std::string_view text, const DisplayContext& context) {
    return SourceTranslations::errorOf(context, text);
  }
};

}  // namespace marrobel::l10n
