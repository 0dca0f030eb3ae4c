#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/imports.hpp"

namespace marrobel::host {

// `text` with Unicode white space and line breaks removed at both ends, or nothing when it is not valid
// UTF-8.
std::optional<std::string> trimUnicodeWhiteSpace(std::string_view text);

// `text` in lower case by the Unicode simple case mappings (so "IMG_ÄÖ.HEIC" and "img_äö.heic" agree).
// Bytes that are not valid UTF-8 stay as they are.
std::string unicodeLowerCase(std::string_view text);

}  // namespace marrobel::host
