#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/imports.hpp"
#include "host/media_bytes.hpp"

namespace marrobel::host {

// The most bytes of a `keys` table read: real ones name a dozen keys in well under 1 KiB.
inline constexpr std::uint64_t kMaxQuickTimeKeysBytes = 65536;

// The UTF-8 text values stored under the metadata key `key` (namespace "mdta") of a QuickTime movie: the
// `moov`/`meta` box's `keys` table gives the key's 1-based indices, and its `ilst` list holds one box per
// value whose type is that index, with `data` boxes inside. Values in file order; nothing when the movie is
// malformed on the way.
std::vector<std::string> quickTimeMetadataTexts(MediaBytes& bytes, std::string_view key);

}  // namespace marrobel::host
