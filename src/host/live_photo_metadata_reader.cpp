/*
 * Collects candidate texts from an image's Exif maker note or a movie's metadata and returns the
 * first one that acceptedIdentifier lets through. The path overloads open the file and pass it to
 * the MediaBytes overloads, which do their parsing inside `guarded`, so that a std::exception
 * becomes an empty result. Images are tried as JPEG, then as HEIF; movies must pass the marker
 * scan before their metadata is parsed.
 */
#include "host/live_photo_metadata_reader.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "host/exif_maker_note_reader.hpp"
#include "host/heif_exif_reader.hpp"
#include "host/jpeg_exif_reader.hpp"
#include "host/quicktime_metadata_reader.hpp"
#include "host/unicode_text.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

// A rejected text is skipped rather than ending the search, so a blank first value does not hide a
// usable second one.
std::optional<std::string> firstAccepted(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (auto identifier = LivePhotoMetadataReader::acceptedIdentifier(text)) return identifier;
  }
  return std::nullopt;
}

// Runs one reader; anything it throws (such as running out of memory) counts as "nothing read".
template <typename Result, typename Read>
Result guarded(Result fallback, Read read) {
  try {
    return read();
  } catch (const std::exception& error) {
    logWarning("Live photo metadata could not be read: " + errorText(error));
    return fallback;
  }
}

}  // namespace

const std::set<std::string>& LivePhotoMetadataReader::photoExtensions() {
  static const std::set<std::string> extensions{"heic", "heif", "jpg", "jpeg"};
  return extensions;
}

const std::set<std::string>& LivePhotoMetadataReader::pairedVideoExtensions() {
  static const std::set<std::string> extensions{"mov"};
  return extensions;
}

std::optional<std::string> LivePhotoMetadataReader::acceptedIdentifier(std::string_view text) {
  auto trimmed = trimUnicodeWhiteSpace(text);
  // The limit applies after trimming and counts bytes, so surrounding white space is free and a
  // multi-byte character counts more than once.
  if (!trimmed || trimmed->empty() || trimmed->size() > kMaxIdentifierBytes ||
      trimmed->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return trimmed;
}

std::optional<std::string> LivePhotoMetadataReader::imageContentIdentifier(MediaBytes& bytes) {
  return guarded<std::optional<std::string>>(std::nullopt, [&]() -> std::optional<std::string> {
    auto tiff = jpegExifTiff(bytes);
    // HEIF is tried only when no JPEG Exif block was found; a JPEG block without a usable
    // identifier does not lead here.
    if (!tiff) tiff = heifExifTiff(bytes);
    if (!tiff) return std::nullopt;
    return firstAccepted(exifMakerNoteContentTexts(*tiff));
  });
}

std::optional<std::string> LivePhotoMetadataReader::imageContentIdentifier(const std::string& path) {
  auto file = FileMediaBytes::open(path);
  if (!file) return std::nullopt;
  return imageContentIdentifier(*file);
}

bool LivePhotoMetadataReader::hasStillImageTimeMetadata(MediaBytes& bytes) {
  return guarded(false, [&] {
    const std::size_t carry = stillImageTimeMarker.size() - 1;
    std::vector<std::uint8_t> window(carry + kScanChunkBytes);
    std::size_t kept = 0;
    std::uint64_t offset = 0;
    for (;;) {
      std::size_t count =
          bytes.readSome(offset, std::span<std::uint8_t>(window).subspan(kept, kScanChunkBytes));
      // End of data and a failed read both give 0, so either one ends the scan as "not found".
      if (count == 0) return false;
      offset += count;
      std::size_t filled = kept + count;
      auto begin = reinterpret_cast<const char*>(window.data());
      if (std::string_view(begin, filled).find(stillImageTimeMarker) != std::string_view::npos) return true;
      // The marker has 36 bytes, so up to 35 move to the front and the next chunk is read in right
      // behind them. If a chunk ends with the marker's first 10 bytes, the 26 that follow complete
      // it in the next round. After a very short read `filled` can be below 35, and then
      // everything is kept.
      kept = std::min(carry, filled);
      std::copy(window.begin() + static_cast<std::ptrdiff_t>(filled - kept),
                window.begin() + static_cast<std::ptrdiff_t>(filled), window.begin());
    }
  });
}

bool LivePhotoMetadataReader::hasStillImageTimeMetadata(const std::string& path) {
  auto file = FileMediaBytes::open(path);
  if (!file) return false;
  return hasStillImageTimeMetadata(*file);
}

std::optional<std::string> LivePhotoMetadataReader::videoContentIdentifier(MediaBytes& bytes) {
  if (!hasStillImageTimeMetadata(bytes)) return std::nullopt;
  return guarded<std::optional<std::string>>(
      std::nullopt, [&] { return firstAccepted(quickTimeMetadataTexts(bytes, contentIdentifierKey)); });
}

std::optional<std::string> LivePhotoMetadataReader::videoContentIdentifier(const std::string& path) {
  auto file = FileMediaBytes::open(path);
  if (!file) return std::nullopt;
  return videoContentIdentifier(*file);
}

}  // namespace marrobel::host
