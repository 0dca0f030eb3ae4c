#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/utils/bytes.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

// The most Exif bytes a reader takes from a file: real Exif blocks are a few dozen KiB.
inline constexpr std::size_t kMaxExifBytes = 1048576;

// The text values of tag 17 (the content identifier) in the camera maker note of an Exif TIFF block, in entry
// order: IFD0, then its Exif IFD, then the maker note ("Apple iOS" header, its own byte order, an IFD 14
// bytes in, offsets counted from the maker note's first byte). ASCII values lose their NUL terminators. A
// block that is malformed anywhere gives what was read before the fault, usually nothing.
std::vector<std::string> exifMakerNoteContentTexts(ByteSpan tiff);

}  // namespace marrobel::host
