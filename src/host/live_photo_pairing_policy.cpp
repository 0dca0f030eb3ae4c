/*
 * Groups candidates by content identifier and gives both members of a complete pair a group id
 * derived from that identifier alone. The two role functions convert between the enum and its
 * text, and must stay each other's inverse.
 */
#include "host/live_photo_pairing_policy.hpp"

#include "app/utils/sha256.hpp"

#include "host/imports.hpp"

namespace marrobel::host {

const char* rawValue(LivePhotoResourceRole role) {
  return role == LivePhotoResourceRole::photo ? "photo" : "pairedVideo";
}

std::optional<LivePhotoResourceRole> livePhotoResourceRole(std::string_view raw) {
  if (raw == "photo") return LivePhotoResourceRole::photo;
  if (raw == "pairedVideo") return LivePhotoResourceRole::pairedVideo;
  return std::nullopt;
}

std::map<std::size_t, LivePhotoPairAssignment> LivePhotoPairingPolicy::assignments(
    const std::vector<LivePhotoMetadataCandidate>& candidates) {
  std::map<std::string, std::vector<const LivePhotoMetadataCandidate*>> byIdentifier;
  // The groups hold pointers into `candidates`, which is not changed during the call, so they stay
  // valid.
  for (const auto& candidate : candidates) byIdentifier[candidate.contentIdentifier].push_back(&candidate);
  std::map<std::size_t, LivePhotoPairAssignment> result;
  for (const auto& [identifier, group] : byIdentifier) {
    const LivePhotoMetadataCandidate* photo = nullptr;
    const LivePhotoMetadataCandidate* video = nullptr;
    int photos = 0, videos = 0;
    for (const auto* candidate : group) {
      if (candidate->role == LivePhotoResourceRole::photo) {
        ++photos;
        photo = candidate;
      } else {
        ++videos;
        video = candidate;
      }
    }
    // The pointers name the last photo and movie seen, which is unambiguous only with one of each.
    // A photo at index 0 and a movie at 3 fill the keys 0 and 3; a second photo with the same
    // identifier leaves all three out.
    if (photos != 1 || videos != 1) continue;
    std::string groupId = stableGroupId(identifier);
    result[photo->selectionIndex] = {groupId, LivePhotoResourceRole::photo};
    result[video->selectionIndex] = {groupId, LivePhotoResourceRole::pairedVideo};
  }
  return result;
}

std::string LivePhotoPairingPolicy::stableGroupId(std::string_view contentIdentifier) {
  Sha256 hash;
  hash.update(asBytes(contentIdentifier));
  return "live-" + hash.finishHex();
}

}  // namespace marrobel::host
