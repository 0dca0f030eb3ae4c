/*
 * Decodes UTF-8 one code point at a time, so that text is trimmed and lower-cased by character
 * rather than by byte. Both public functions step through their input with the same strict decoder
 * but differ on a malformed sequence: trimming gives up on the whole text, lower-casing copies one
 * byte and goes on. Lower-casing re-encodes each mapped code point, so the result may differ in
 * length from the input.
 */
#include "host/unicode_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

// One decoded code point and its length in bytes, or nothing for a malformed or overlong sequence.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// `at` must lie inside `text`: the lead byte is read before any length check.
std::optional<CodePoint> decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  std::uint8_t lead = byte(0);
  std::size_t length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 0;
  if (length == 0 || text.size() - at < length) return std::nullopt;
  // The mask keeps the lead byte's payload bits, 0x1F for two bytes. C3 84 gives 3, then (3 << 6)
  // | 4 = 0xC4, "Ä".
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return CodePoint{value, length};
}

void encode(char32_t value, std::string& out) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

bool isWhiteSpaceOrLineBreak(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The C.UTF-8 locale's character classes carry the full Unicode case tables, independent of the user's
// locale.
locale_t unicodeLocale() {
  // Created on the first call and kept for the life of the process. A failure is kept too, so
  // callers must check for null.
  static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::optional<std::string> trimUnicodeWhiteSpace(std::string_view text) {
  std::size_t begin = std::string_view::npos, end = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto point = decode(text, at);
    if (!point) return std::nullopt;
    if (!isWhiteSpaceOrLineBreak(point->value)) {
      if (begin == std::string_view::npos) begin = at;
      // Moves past each visible character, so inner spaces survive: " a b " ends with begin 1 and
      // end 4.
      end = at + point->length;
    }
    at += point->length;
  }
  if (begin == std::string_view::npos) return std::string();
  return std::string(text.substr(begin, end - begin));
}

std::string unicodeLowerCase(std::string_view text) {
  locale_t locale = unicodeLocale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto point = decode(text, at);
    if (!point) {
      // Skipping a single byte lets a valid sequence right after the bad one still be decoded.
      out += text[at++];
      continue;
    }
    char32_t value = point->value;
    // ASCII needs no locale, so it is still lowered when the locale is null; other characters then
    // stay unchanged.
    if (value < 0x80) {
      if (value >= 'A' && value <= 'Z') value += 'a' - 'A';
    } else if (locale != static_cast<locale_t>(nullptr)) {
      value = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(value), locale));
    }
    encode(value, out);
    at += point->length;
  }
  return out;
}

}  // namespace marrobel::host
