/*
 * Walks the boxes of a byte range one after another, reading just their headers and handing each
 * box's bounds to a callback. The walk does not descend: a caller reaches nested boxes by starting
 * another walk inside a box. findIsoBox is a walk whose callback stops it at the first match.
 */
#include "host/iso_bmff_boxes.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

std::optional<std::uint64_t> readBigEndian(ByteSpan data, std::size_t offset, std::size_t width) {
  if (width > 8 || offset > data.size() || width > data.size() - offset) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | data[offset + i];
  return value;
}

void forEachIsoBox(MediaBytes& bytes, std::uint64_t begin, std::uint64_t end,
                   const std::function<bool(const IsoBox&)>& visit) {
  if (end > bytes.size()) end = bytes.size();
  std::uint64_t offset = begin;
  for (int seen = 0; seen < kMaxBoxesPerContainer && offset < end; ++seen) {
    if (end - offset < 8) return;
    std::uint8_t header[16];
    if (!bytes.readInto(offset, std::span(header, 8))) return;
    IsoBox box;
    box.start = offset;
    box.type = static_cast<std::uint32_t>(*readBigEndian(header, 4, 4));
    std::uint64_t size = *readBigEndian(header, 0, 4);
    box.payload = offset + 8;
    if (size == 1) {
      if (end - offset < 16 || !bytes.readInto(offset + 8, std::span(header + 8, 8))) return;
      size = *readBigEndian(header, 8, 8);
      box.payload = offset + 16;
      if (size < 16) return;
    } else if (size == 0) {
      size = end - offset;
    } else if (size < 8) {
      return;
    }
    // Compared with what is left rather than added to `offset` first, since a declared 64-bit size
    // could wrap around. With offset 100 and end 150, a size of 50 passes and 51 ends the walk.
    if (size > end - offset) return;
    box.end = offset + size;
    if (!visit(box)) return;
    offset = box.end;
  }
}

std::optional<IsoBox> findIsoBox(MediaBytes& bytes, std::uint64_t begin, std::uint64_t end,
                                 std::uint32_t type) {
  std::optional<IsoBox> found;
  forEachIsoBox(bytes, begin, end, [&](const IsoBox& box) {
    if (box.type == type) found = box;
    return !found;
  });
  return found;
}

}  // namespace marrobel::host
