#include "host/heif_exif_reader.hpp"

#include <cstdint>
#include <vector>

#include "host/exif_maker_note_reader.hpp"
#include "host/iso_bmff_boxes.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

// Item tables larger than this are not read: real ones list a few hundred tiles in a few KiB.
constexpr std::uint64_t kMaxTableBoxBytes = 1048576;
constexpr std::uint32_t kMaxItems = 65536;

// A buffer read front to back; any read past its end turns it bad and gives 0.
struct Cursor {
  ByteSpan data;
  std::size_t at = 0;
  bool bad = false;

  std::uint64_t take(std::size_t width) {
    auto value = readBigEndian(data, at, width);
    if (!value) {
      bad = true;
      at = data.size();
      return 0;
    }
    at += width;
    return *value;
  }
};

// The payload of `box` (at most kMaxTableBoxBytes), or nothing.
std::optional<Bytes> payloadOf(MediaBytes& bytes, const IsoBox& box) {
  std::uint64_t length = box.end - box.payload;
  if (length > kMaxTableBoxBytes) return std::nullopt;
  return bytes.readExact(box.payload, length);
}

// The identifiers of the "Exif" items of an `iinf` payload, in order.
std::vector<std::uint32_t> exifItemIds(ByteSpan iinf) {
  std::vector<std::uint32_t> ids;
  Cursor cursor{iinf};
  std::uint64_t version = cursor.take(1);
  cursor.take(3);
  std::uint64_t count = cursor.take(version == 0 ? 2 : 4);
  if (cursor.bad || count > kMaxItems) return ids;
  MemoryMediaBytes entries(iinf);
  std::uint64_t seen = 0;
  forEachIsoBox(entries, cursor.at, iinf.size(), [&](const IsoBox& box) {
    if (seen++ >= count) return false;
    if (box.type != fourCc("infe")) return true;
    Cursor infe{
        iinf.subspan(static_cast<std::size_t>(box.payload), static_cast<std::size_t>(box.end - box.payload))};
    std::uint64_t infeVersion = infe.take(1);
    infe.take(3);
    if (infeVersion < 2) return true;  // old entries carry no item type
    std::uint64_t id = infe.take(infeVersion == 2 ? 2 : 4);
    infe.take(2);  // protection index
    std::uint64_t type = infe.take(4);
    if (!infe.bad && type == fourCc("Exif")) ids.push_back(static_cast<std::uint32_t>(id));
    return true;
  });
  return ids;
}

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The file extents of item `wanted` in an `iloc` payload; nothing unless it is stored by file offset.
std::optional<std::vector<Extent>> itemExtents(ByteSpan iloc, std::uint32_t wanted) {
  Cursor cursor{iloc};
  std::uint64_t version = cursor.take(1);
  cursor.take(3);
  if (version > 2) return std::nullopt;
  std::uint64_t sizes = cursor.take(1);
  std::uint64_t moreSizes = cursor.take(1);
  std::size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseOffsetSize = moreSizes >> 4;
  std::size_t indexSize = version == 0 ? 0 : (moreSizes & 15);
  for (std::size_t size : {offsetSize, lengthSize, baseOffsetSize, indexSize}) {
    if (size != 0 && size != 4 && size != 8) return std::nullopt;
  }
  std::uint64_t count = cursor.take(version < 2 ? 2 : 4);
  if (cursor.bad || count > kMaxItems) return std::nullopt;
  // Extent fields may be zero bytes wide, so the table's size alone does not bound the work.
  std::uint64_t extentsSeen = 0;
  for (std::uint64_t item = 0; item < count && !cursor.bad; ++item) {
    std::uint64_t id = cursor.take(version < 2 ? 2 : 4);
    std::uint64_t method = version == 0 ? 0 : (cursor.take(2) & 15);
    std::uint64_t dataReference = cursor.take(2);
    std::uint64_t baseOffset = cursor.take(baseOffsetSize);
    std::uint64_t extentCount = cursor.take(2);
    extentsSeen += extentCount;
    if (extentsSeen > kMaxItems) return std::nullopt;
    std::vector<Extent> extents;
    for (std::uint64_t e = 0; e < extentCount && !cursor.bad; ++e) {
      cursor.take(indexSize);
      Extent extent;
      extent.offset = cursor.take(offsetSize);
      extent.length = cursor.take(lengthSize);
      if (extent.offset > UINT64_MAX - baseOffset) return std::nullopt;
      extent.offset += baseOffset;
      if (id == wanted) extents.push_back(extent);
    }
    if (cursor.bad) return std::nullopt;
    if (id != wanted) continue;
    if (method != 0 || dataReference != 0 || extents.empty()) return std::nullopt;
    return extents;
  }
  return std::nullopt;
}

std::optional<Bytes> readExtents(MediaBytes& bytes, const std::vector<Extent>& extents) {
  Bytes item;
  for (const Extent& extent : extents) {
    std::uint64_t length = extent.length;
    if (length == 0) {  // the rest of the file, meaningful only for a single extent
      if (extents.size() != 1 || extent.offset > bytes.size()) return std::nullopt;
      length = bytes.size() - extent.offset;
    }
    if (length > kMaxExifBytes + 4 - item.size()) return std::nullopt;
    auto part = bytes.readExact(extent.offset, length);
    if (!part) return std::nullopt;
    item.insert(item.end(), part->begin(), part->end());
  }
  return item;
}

}  // namespace

std::optional<Bytes> heifExifTiff(MediaBytes& bytes) {
  auto ftyp = bytes.readExact(4, 4);
  if (!ftyp || readBigEndian(*ftyp, 0, 4) != fourCc("ftyp")) return std::nullopt;
  auto meta = findIsoBox(bytes, 0, bytes.size(), fourCc("meta"));
  if (!meta || meta->end - meta->payload < 4) return std::nullopt;
  std::uint64_t children = meta->payload + 4;  // after version and flags
  auto iinfBox = findIsoBox(bytes, children, meta->end, fourCc("iinf"));
  auto ilocBox = findIsoBox(bytes, children, meta->end, fourCc("iloc"));
  if (!iinfBox || !ilocBox) return std::nullopt;
  auto iinf = payloadOf(bytes, *iinfBox);
  auto iloc = payloadOf(bytes, *ilocBox);
  if (!iinf || !iloc) return std::nullopt;
  for (std::uint32_t id : exifItemIds(*iinf)) {
    auto extents = itemExtents(*iloc, id);
    if (!extents) continue;
    auto item = readExtents(bytes, *extents);
    if (!item) continue;
    // The item opens with the distance from its fifth byte to the TIFF header (usually 6, past "Exif\0\0").
    auto headerOffset = readBigEndian(*item, 0, 4);
    if (!headerOffset || *headerOffset > item->size() - 4) continue;
    auto first = item->begin() + 4 + static_cast<std::ptrdiff_t>(*headerOffset);
    return Bytes(first, item->end());
  }
  return std::nullopt;
}

}  // namespace marrobel::host
