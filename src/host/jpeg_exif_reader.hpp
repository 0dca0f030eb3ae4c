#pragma once

#include <optional>

#include "app/utils/bytes.hpp"

#include "host/imports.hpp"
#include "host/media_bytes.hpp"

namespace marrobel::host {

// The TIFF block of a JPEG's first APP1 "Exif" segment (the bytes after "Exif\0\0"), found by walking the
// marker segments from the start of image up to the start of scan. Nothing for a file that is not a JPEG,
// holds no Exif segment or is malformed before it.
std::optional<Bytes> jpegExifTiff(MediaBytes& bytes);

}  // namespace marrobel::host
