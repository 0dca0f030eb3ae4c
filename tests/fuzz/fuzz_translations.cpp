// The translator over texts a peer can send (device names, error details, reasons): the exact-text table,
// the sentence templates and the Chinese sentence patterns, in both directions.
//
// Input: a text. Properties: every translation is valid UTF-8 when the text is, translating never throws,
// and an English display passes a text without Han characters through unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/l10n/source_translations.hpp"
#include "fuzz_support.hpp"

using namespace marrobel;
using namespace marrobel::l10n;

namespace {

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool hasHan(std::string_view text) {
  // U+2E80..U+9FFF and the compatibility ideographs lead with E2 BA.. to E9, or EF A4..EF AB.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xE2 && c <= 0xE9) return true;
    if (c == 0xEF || c == 0xF0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = validUtf8(text);
  const std::string english = SourceTranslations::forLanguage("en", text);
  const std::string chinese = SourceTranslations::forLanguage("zh", text);
  const std::string englishError = SourceTranslations::errorOf(DisplayContext{Locale{"en", ""}}, text);
  const std::string chineseError = SourceTranslations::errorOf(DisplayContext{Locale{"zh", "CN"}}, text);
  (void)SourceTranslations::canonicalLabel(text);
  (void)SourceTranslations::previousLabel(text);
  (void)SourceTranslations::containsMessage(text);
  if (valid) {
    FUZZ_CHECK(validUtf8(english) && validUtf8(chinese) && validUtf8(englishError) &&
               validUtf8(chineseError));
  }
  if (!hasHan(text)) FUZZ_CHECK(english == text);
  return 0;
}
