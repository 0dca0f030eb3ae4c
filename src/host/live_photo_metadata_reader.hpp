#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host/imports.hpp"
#include "host/media_bytes.hpp"

namespace marrobel::host {

// Reads the content identifiers that tie a live photo's still image to its movie. Every reader takes the file
// as untrusted: a file that cannot be opened, is not a regular file, is malformed or holds no usable
// identifier gives none (false for the marker scan), never an exception.
class LivePhotoMetadataReader {
 public:
  LivePhotoMetadataReader() = delete;

  // Lower-case extensions of the still images and of the movies.
  static const std::set<std::string>& photoExtensions();
  static const std::set<std::string>& pairedVideoExtensions();
  // The QuickTime metadata key of the still-image time, which only a live photo's movie carries.
  static constexpr std::string_view stillImageTimeMarker = "com.apple.quicktime.still-image-time";
  // The QuickTime metadata key (namespace "mdta") of the content identifier.
  static constexpr std::string_view contentIdentifierKey = "com.apple.quicktime.content.identifier";
  static constexpr std::size_t kScanChunkBytes = 65536;
  static constexpr std::size_t kMaxIdentifierBytes = 512;

  // The identifier rule shared by both readers: `text` trimmed of white space and line breaks, when the
  // result is valid UTF-8, not empty, free of NUL and at most 512 bytes long.
  static std::optional<std::string> acceptedIdentifier(std::string_view text);

  // A JPEG's or HEIF's identifier: the first usable tag 17 of its Exif maker note.
  static std::optional<std::string> imageContentIdentifier(const std::string& path);
  static std::optional<std::string> imageContentIdentifier(MediaBytes& bytes);

  // Whether the file's bytes contain stillImageTimeMarker anywhere, read in chunks of kScanChunkBytes with
  // the marker's length less one carried over, so that a marker across two chunks is found.
  static bool hasStillImageTimeMetadata(const std::string& path);
  static bool hasStillImageTimeMetadata(MediaBytes& bytes);

  // A movie's identifier: none without the still-image-time marker; else the first usable text value of the
  // content-identifier key.
  static std::optional<std::string> videoContentIdentifier(const std::string& path);
  static std::optional<std::string> videoContentIdentifier(MediaBytes& bytes);
};

}  // namespace marrobel::host
