/*
 * Finds Han characters by decoding UTF-8 by hand and looking up each well-formed three- or
 * four-byte character in a sorted range table. The scan ends at the first hit and moves past
 * malformed input one byte at a time, so a valid character right after a broken one is still
 * found.
 */
#include "app/l10n/han_script.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace marrobel::l10n {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Script=Han as of Unicode 15.1, sorted.
constexpr Range kHanRanges[] = {
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
    {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},
    {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

}  // namespace

bool isHanCodePoint(char32_t codePoint) {
  // Gives the first range that starts after the code point, which leaves the range before it as
  // the one candidate. For 0x3006 that is {0x3005, 0x3005}, and the answer is false. The ranges
  // must stay sorted and must not overlap.
  auto it = std::upper_bound(std::begin(kHanRanges), std::end(kHanRanges), codePoint,
                             [](char32_t cp, const Range& r) { return cp < r.first; });
  if (it == std::begin(kHanRanges)) return false;
  --it;
  return codePoint <= it->last;
}

bool containsHanCharacter(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char lead = *p;
    // Every Han code point takes three or four bytes, so ASCII and two-byte sequences are passed over
    // quickly.
    if (lead < 0xE0) {
      ++p;
      continue;
    }
    int length = lead < 0xF0 ? 3 : (lead < 0xF5 ? 4 : 1);
    // A sequence cut short by the end of the text is dropped here, before the loop below could
    // read past the end.
    if (length == 1 || end - p < length) {
      ++p;
      continue;
    }
    char32_t cp = length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
    bool valid = true;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      // Each continuation byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if (!valid) {
      ++p;
      continue;
    }
    // Overlong forms and surrogates are not characters.
    bool wellFormed =
        length == 3 ? (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) : (cp >= 0x10000 && cp <= 0x10FFFF);
    if (wellFormed && isHanCodePoint(cp)) return true;
    p += wellFormed ? length : 1;
  }
  return false;
}

}  // namespace marrobel::l10n
