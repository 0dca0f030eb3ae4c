/*
 * Steps through a JPEG's markers by their declared lengths and loads a segment's content just when
 * it opens with the Exif header.
 */
#include "host/jpeg_exif_reader.hpp"

#include <cstdint>
#include <cstring>

#include "host/imports.hpp"

namespace marrobel::host {
namespace {
constexpr std::uint8_t kApp1 = 0xE1;
constexpr std::uint8_t kStartOfScan = 0xDA;
constexpr std::uint8_t kEndOfImage = 0xD9;
constexpr char kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
// Metadata segments come before the image data; a file with more than this many is not worth walking.
constexpr int kMaxSegments = 1024;
}  // namespace

std::optional<Bytes> jpegExifTiff(MediaBytes& bytes) {
  auto start = bytes.readExact(0, 2);
  if (!start || (*start)[0] != 0xFF || (*start)[1] != 0xD8) return std::nullopt;
  std::uint64_t offset = 2;
  // Fill bytes and markers without a length use up turns too, so the limit bounds all the markers
  // read, not just the segments.
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    auto marker = bytes.readExact(offset, 2);
    if (!marker || (*marker)[0] != 0xFF) return std::nullopt;
    std::uint8_t code = (*marker)[1];
    if (code == 0xFF) {  // fill byte before a marker
      offset += 1;
      continue;
    }
    offset += 2;
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;  // markers without a length
    if (code == kStartOfScan || code == kEndOfImage) return std::nullopt;
    auto lengthBytes = bytes.readExact(offset, 2);
    if (!lengthBytes) return std::nullopt;
    std::uint64_t length = (std::uint64_t{(*lengthBytes)[0]} << 8) | (*lengthBytes)[1];
    // The length counts its own two bytes, so less than 2 is malformed, and `offset` still points
    // at the length field. A length of 20 in an Exif segment leaves 20 - 2 - 6 = 12 TIFF bytes
    // from offset + 8, and the next marker would be at offset + 20.
    if (length < 2 || !bytes.contains(offset, length)) return std::nullopt;
    if (code == kApp1 && length >= 2 + sizeof(kExifHeader)) {
      auto header = bytes.readExact(offset + 2, sizeof(kExifHeader));
      if (header && std::memcmp(header->data(), kExifHeader, sizeof(kExifHeader)) == 0) {
        return bytes.readExact(offset + 2 + sizeof(kExifHeader), length - 2 - sizeof(kExifHeader));
      }
    }
    offset += length;
  }
  return std::nullopt;
}

}  // namespace marrobel::host
