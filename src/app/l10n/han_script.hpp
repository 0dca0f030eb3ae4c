#pragma once

#include <string_view>

namespace marrobel::l10n {

// Whether the UTF-8 text holds at least one character of the Han script (CJK ideographs, radicals and the
// ideographic marks such as "々" and "〇"). Chinese punctuation ("，", "：", "“") is not Han. Malformed UTF-8
// bytes count as no character.
bool containsHanCharacter(std::string_view text);

// Whether one code point belongs to the Han script.
bool isHanCodePoint(char32_t codePoint);

}  // namespace marrobel::l10n
