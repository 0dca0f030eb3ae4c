#include "host/quicktime_metadata_reader.hpp"

#include <cstdint>
#include <set>

#include "host/exif_maker_note_reader.hpp"
#include "host/iso_bmff_boxes.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

constexpr std::uint32_t kUtf8Text = 1;
constexpr std::uint32_t kMaxKeys = 4096;
// A value is read only up to this size; an identifier is far shorter.
constexpr std::uint64_t kMaxValueBytes = kMaxExifBytes;
// The most values collected; the caller uses the first usable one.
constexpr std::size_t kMaxValues = 64;

// The 1-based indices of `key` in a `keys` payload.
std::set<std::uint32_t> keyIndices(ByteSpan keys, std::string_view key) {
  std::set<std::uint32_t> indices;
  auto count = readBigEndian(keys, 4, 4);  // after version and flags
  if (!count || *count > kMaxKeys) return indices;
  std::size_t at = 8;
  for (std::uint32_t index = 1; index <= *count; ++index) {
    auto size = readBigEndian(keys, at, 4);
    auto space = readBigEndian(keys, at + 4, 4);
    if (!size || !space || *size < 8 || *size > keys.size() - at) break;
    std::string_view name(reinterpret_cast<const char*>(keys.data()) + at + 8,
                          static_cast<std::size_t>(*size - 8));
    if (*space == fourCc("mdta") && name == key) indices.insert(index);
    at += static_cast<std::size_t>(*size);
  }
  return indices;
}

// The UTF-8 `data` values inside one `ilst` entry.
void appendTexts(MediaBytes& bytes, const IsoBox& entry, std::vector<std::string>& texts) {
  forEachIsoBox(bytes, entry.payload, entry.end, [&](const IsoBox& data) {
    if (texts.size() >= kMaxValues) return false;
    if (data.type != fourCc("data") || data.end - data.payload < 8) return true;
    std::uint64_t length = data.end - data.payload - 8;
    if (length > kMaxValueBytes) return true;
    auto header = bytes.readExact(data.payload, 8);
    if (!header) return false;
    // The first byte is the type set (0: well-known types); the next three are the type.
    if (*readBigEndian(*header, 0, 4) != kUtf8Text) return true;
    auto value = bytes.readExact(data.payload + 8, length);
    if (!value) return false;
    texts.emplace_back(value->begin(), value->end());
    return true;
  });
}

void readMeta(MediaBytes& bytes, const IsoBox& meta, std::string_view key, std::vector<std::string>& texts) {
  std::uint64_t children = meta.payload;
  // QuickTime's `meta` has no version and flags; the ISO one does. Four zero bytes cannot start a child box
  // of this list, so they mark the version and flags.
  auto first = bytes.readExact(meta.payload, 4);
  if (first && readBigEndian(*first, 0, 4) == 0u) children += 4;
  auto keysBox = findIsoBox(bytes, children, meta.end, fourCc("keys"));
  auto ilstBox = findIsoBox(bytes, children, meta.end, fourCc("ilst"));
  if (!keysBox || !ilstBox || keysBox->end - keysBox->payload > kMaxQuickTimeKeysBytes) return;
  auto keys = bytes.readExact(keysBox->payload, keysBox->end - keysBox->payload);
  if (!keys) return;
  std::set<std::uint32_t> indices = keyIndices(*keys, key);
  if (indices.empty()) return;
  forEachIsoBox(bytes, ilstBox->payload, ilstBox->end, [&](const IsoBox& entry) {
    if (indices.contains(entry.type)) appendTexts(bytes, entry, texts);
    return true;
  });
}

}  // namespace

std::vector<std::string> quickTimeMetadataTexts(MediaBytes& bytes, std::string_view key) {
  std::vector<std::string> texts;
  auto moov = findIsoBox(bytes, 0, bytes.size(), fourCc("moov"));
  if (!moov) return texts;
  forEachIsoBox(bytes, moov->payload, moov->end, [&](const IsoBox& box) {
    if (box.type == fourCc("meta")) readMeta(bytes, box, key, texts);
    return true;
  });
  return texts;
}

}  // namespace marrobel::host
