/*
 * Follows a chain of directories inside one byte span and collects the strings at its end.
 * exifMakerNoteContentTexts() settles the byte order, readIfd() turns a directory into entries
 * with range-checked value spans, and ifdPointer() finds the offset of the next one.
 * makerNoteTexts() then starts over with a new TiffBlock, because offsets there count from the
 * note itself. A missing link ends the walk with an empty list.
 */
#include "host/exif_maker_note_reader.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

constexpr std::uint16_t kExifIfdPointer = 0x8769;
constexpr std::uint16_t kMakerNote = 0x927C;
constexpr std::uint16_t kContentIdentifierTag = 17;
constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeUndefined = 7;
constexpr std::uint16_t kTypeIfd = 13;
constexpr std::string_view kMakerNoteSignature{"Apple iOS\0", 10};
constexpr std::size_t kMakerNoteIfdOffset = 14;

// A view of one TIFF-structured block: offsets count from `data`'s first byte.
struct TiffBlock {
  ByteSpan data;
  bool bigEndian = false;

  // Compares width with the bytes left rather than adding it to offset, so a huge offset cannot
  // wrap round. The loop takes the most significant byte first: the little-endian bytes 2A 00 are
  // visited as 00, 2A and give 42. Widths above 4 would lose their high bytes.
  std::optional<std::uint32_t> read(std::size_t offset, std::size_t width) const {
    if (offset > data.size() || width > data.size() - offset) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      std::uint8_t byte = bigEndian ? data[offset + i] : data[offset + width - 1 - i];
      value = (value << 8) | byte;
    }
    return value;
  }
};

struct IfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  ByteSpan value;  // inside the block, already checked
};

// Bytes per element of a TIFF field type; 0 marks an unknown type, which readIfd() skips.
std::size_t typeWidth(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// The entries of the IFD at `offset`, skipping those of unknown type or whose value lies outside the block.
// Nothing when the entry table itself does not fit.
std::optional<std::vector<IfdEntry>> readIfd(const TiffBlock& block, std::size_t offset) {
  auto count = block.read(offset, 2);
  if (!count) return std::nullopt;
  std::size_t table = offset + 2;
  // With the whole table known to fit, the reads in the loop can be dereferenced unchecked. The
  // count has 16 bits, so the product is at most 65535 * 12 = 786420.
  if (table > block.data.size() || std::size_t{*count} * 12 > block.data.size() - table) return std::nullopt;
  std::vector<IfdEntry> entries;
  for (std::size_t i = 0; i < *count; ++i) {
    std::size_t at = table + i * 12;
    IfdEntry entry;
    entry.tag = static_cast<std::uint16_t>(*block.read(at, 2));
    entry.type = static_cast<std::uint16_t>(*block.read(at + 2, 2));
    std::uint64_t width = typeWidth(entry.type);
    // Needs 64 bits: 8 bytes times a 32-bit element count can exceed 32 bits.
    std::uint64_t length = width * std::uint64_t{*block.read(at + 4, 4)};
    if (width == 0) continue;
    // Values of up to 4 bytes sit in the entry itself, longer ones at an offset stored there. One
    // LONG (4 bytes) is read at at + 8; an ASCII value of 37 bytes is found through the offset.
    std::uint64_t valueOffset = length <= 4 ? at + 8 : std::uint64_t{*block.read(at + 8, 4)};
    if (valueOffset > block.data.size() || length > block.data.size() - valueOffset) continue;
    entry.value = block.data.subspan(static_cast<std::size_t>(valueOffset), static_cast<std::size_t>(length));
    entries.push_back(entry);
  }
  return entries;
}

// Takes the first entry with this tag that holds exactly one 4-byte offset; entries of another
// type or length are passed over.
std::optional<std::uint32_t> ifdPointer(const TiffBlock& block, const std::vector<IfdEntry>& entries,
                                        std::uint16_t tag) {
  for (const IfdEntry& entry : entries) {
    if (entry.tag != tag || (entry.type != kTypeLong && entry.type != kTypeIfd) || entry.value.size() != 4) {
      continue;
    }
    TiffBlock value{entry.value, block.bigEndian};
    return value.read(0, 4);
  }
  return std::nullopt;
}

std::vector<std::string> makerNoteTexts(ByteSpan note, bool tiffBigEndian) {
  std::vector<std::string> texts;
  // The size test must come first: it covers the 10 signature bytes as well as the byte order mark
  // at 12 and 13.
  if (note.size() < kMakerNoteIfdOffset ||
      std::string_view(reinterpret_cast<const char*>(note.data()), kMakerNoteSignature.size()) !=
          kMakerNoteSignature) {
    return texts;
  }
  // The maker note states its own byte order after the signature and version; the TIFF's when it does not.
  bool bigEndian = tiffBigEndian;
  if (note[12] == 'M' && note[13] == 'M') bigEndian = true;
  if (note[12] == 'I' && note[13] == 'I') bigEndian = false;
  TiffBlock block{note, bigEndian};
  auto entries = readIfd(block, kMakerNoteIfdOffset);
  if (!entries) return texts;
  for (const IfdEntry& entry : *entries) {
    if (entry.tag != kContentIdentifierTag || entry.type != kTypeAscii) continue;
    std::string text(reinterpret_cast<const char*>(entry.value.data()), entry.value.size());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

std::vector<std::string> exifMakerNoteContentTexts(ByteSpan tiff) {
  if (tiff.size() < 8) return {};
  TiffBlock block{tiff, false};
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    block.bigEndian = true;
  } else if (tiff[0] != 'I' || tiff[1] != 'I') {
    return {};
  }
  if (block.read(2, 2) != 42u) return {};
  // The size check at the top guarantees bytes 4 to 7, so this dereference always has a value.
  auto ifd0 = readIfd(block, *block.read(4, 4));
  if (!ifd0) return {};
  auto exifOffset = ifdPointer(block, *ifd0, kExifIfdPointer);
  if (!exifOffset) return {};
  auto exif = readIfd(block, *exifOffset);
  if (!exif) return {};
  for (const IfdEntry& entry : *exif) {
    if (entry.tag == kMakerNote && (entry.type == kTypeUndefined || entry.type == 1)) {
      // The first matching maker note decides the result, even when it yields no texts.
      return makerNoteTexts(entry.value, block.bigEndian);
    }
  }
  return {};
}

}  // namespace marrobel::host
