#pragma once

#include <optional>

#include "app/utils/bytes.hpp"

#include "host/imports.hpp"
#include "host/media_bytes.hpp"

namespace marrobel::host {

// The TIFF block of a HEIF/HEIC file's first "Exif" item: the top-level `meta` box's `iinf` names the item,
// its `iloc` extents (file offsets) hold it, and the item starts with the offset of the TIFF header. Nothing
// when the file has no such item, stores it other than by file offset, or is malformed on the way; at most
// kMaxExifBytes are read.
std::optional<Bytes> heifExifTiff(MediaBytes& bytes);

}  // namespace marrobel::host
