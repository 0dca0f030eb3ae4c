#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/imports.hpp"

namespace marrobel::host {

// A file's role in a live photo: the still image or its movie.
enum class LivePhotoResourceRole { photo, pairedVideo };

// "photo" or "pairedVideo".
const char* rawValue(LivePhotoResourceRole role);
// The role of a raw text value; nothing for any other text.
std::optional<LivePhotoResourceRole> livePhotoResourceRole(std::string_view raw);

// One selected file whose content identifier could be read.
struct LivePhotoMetadataCandidate {
  std::size_t selectionIndex = 0;  // the item's position in the request, from 0
  std::string contentIdentifier;
  LivePhotoResourceRole role = LivePhotoResourceRole::photo;
};

// What a paired item receives.
struct LivePhotoPairAssignment {
  std::string resourceGroupId;
  LivePhotoResourceRole role = LivePhotoResourceRole::photo;

  bool operator==(const LivePhotoPairAssignment&) const = default;
};

// Which candidates form live photos, and the group identifier they share.
class LivePhotoPairingPolicy {
 public:
  LivePhotoPairingPolicy() = delete;

  // Candidates with one content identifier pair only when exactly one is a photo and exactly one a movie;
  // both then get the identifier's group. Any other make-up (two photos, a movie alone...) assigns nothing.
  static std::map<std::size_t, LivePhotoPairAssignment> assignments(
      const std::vector<LivePhotoMetadataCandidate>& candidates);

  // "live-" and the lowercase hex SHA-256 of the identifier's UTF-8 bytes: the same on every device and run.
  static std::string stableGroupId(std::string_view contentIdentifier);
};

}  // namespace marrobel::host
