#include "host/native_source_file_channel.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "host/live_photo_metadata_reader.hpp"
#include "host/live_photo_pairing_policy.hpp"
#include "host/unicode_text.hpp"

#include "host/imports.hpp"

namespace marrobel::host {
namespace {

constexpr const char* kInvalidSelection = "invalid_live_photo_selection";

struct PlaceMember {
  std::size_t index;
  std::string path;
  LivePhotoResourceRole role;
};

// The role that an extension (with its dot) gives, or nothing for a file that cannot be half of a live photo.
std::optional<LivePhotoResourceRole> roleOfExtension(std::string_view extension) {
  if (extension.size() < 2) return std::nullopt;
  const std::string lower = unicodeLowerCase(extension.substr(1));
  if (LivePhotoMetadataReader::photoExtensions().contains(lower)) return LivePhotoResourceRole::photo;
  if (LivePhotoMetadataReader::pairedVideoExtensions().contains(lower))
    return LivePhotoResourceRole::pairedVideo;
  return std::nullopt;
}

// The role that the last name of a path as given has by its extension, read as std::filesystem reads one
// (none for "." and "..", nor for a name whose only dot is its first character). Resolving a path lexically
// keeps a last name as it is and leaves none where there was no name, so a path without a role here has none
// once resolved, and one with a role has the same one then.
std::optional<LivePhotoResourceRole> roleOfLastName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return roleOfExtension(name.substr(dot));
}

// The item's path when it can take part: a local path, not already in a group.
const std::string* candidatePath(const MethodMap& item) {
  if (item.empty()) return nullptr;
  if (auto group = item.find("resourceGroupId"); group != item.end() && !group->second.isNull())
    return nullptr;
  auto uri = item.find("uri");
  const std::string* path = uri == item.end() ? nullptr : uri->second.getIf<std::string>();
  if (path == nullptr || path->empty() || path->find("://") != std::string::npos) return nullptr;
  return path;
}

// The place key of an item that may take part (its folder resolved lexically, no link followed, a NUL and its
// base name, all lower case) with its member data; nothing for an item that does not.
std::optional<std::pair<std::string, PlaceMember>> placeOf(const MethodMap& item, std::size_t index) {
  const std::string* path = candidatePath(item);
  const auto role = path == nullptr ? std::nullopt : roleOfLastName(*path);
  if (!role) return std::nullopt;
  // Resolving the whole path first gives "a/b/../IMG.HEIC" and "a/IMG.MOV" the same folder "a".
  std::filesystem::path file = std::filesystem::path(*path).lexically_normal();
  std::string folder = file.parent_path().string();
  std::string key = unicodeLowerCase(folder) + '\0' + unicodeLowerCase(file.stem().string());
  return std::make_pair(std::move(key), PlaceMember{index, *path, *role});
}

}  // namespace

void NativeSourceFileChannel::install(MethodChannelBus& bus,
                                      std::shared_ptr<NativeSourceFileChannel> channel) {
  // The handler takes the selection as its own and answers with it, the paired items changed in place: a copy
  // of 100,000 items took longer than the pairing.
  bus.setTakingHostHandler(kChannelName, [channel](const std::string& method, MethodValue&& arguments) {
    return channel->handle(method, std::move(arguments));
  });
}

MethodResult NativeSourceFileChannel::handle(const std::string& method, MethodValue&& arguments) {
  if (method != "expandLivePhotoSelections") return MethodResult::notImplemented();
  MethodList* list = nullptr;
  if (auto* map = std::get_if<MethodMap>(&arguments.value)) {
    if (auto items = map->find("items"); items != map->end())
      list = std::get_if<MethodList>(&items->second.value);
  }
  bool wellFormed = list != nullptr;
  for (std::size_t i = 0; wellFormed && i < list->size(); ++i)
    wellFormed = (*list)[i].getIf<MethodMap>() != nullptr;
  if (!wellFormed) return MethodResult::error(kInvalidSelection, "Invalid Live Photo selection");
  return MethodResult::success(expandLivePhotoSelections(std::move(*list)));
}

MethodList NativeSourceFileChannel::expandLivePhotoSelections(MethodList items) {
  // A live photo needs a photo and a movie: a selection whose names hold only one of the two pairs nothing,
  // and its places are not worked out (for 100,000 photos that took a quarter of a second).
  bool anyPhoto = false, anyMovie = false;
  for (std::size_t i = 0; i < items.size() && !(anyPhoto && anyMovie); ++i) {
    const MethodMap* item = items[i].getIf<MethodMap>();
    const std::string* path = item == nullptr ? nullptr : candidatePath(*item);
    if (path == nullptr) continue;
    if (auto role = roleOfLastName(*path))
      (*role == LivePhotoResourceRole::photo ? anyPhoto : anyMovie) = true;
  }
  if (!anyPhoto || !anyMovie) return items;

  std::map<std::string, std::vector<PlaceMember>> places;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MethodMap* item = items[i].getIf<MethodMap>();
    if (item == nullptr) continue;
    if (auto place = placeOf(*item, i)) places[place->first].push_back(std::move(place->second));
  }

  std::vector<LivePhotoMetadataCandidate> candidates;
  for (const auto& [key, members] : places) {
    bool hasPhoto = false, hasVideo = false;
    for (const PlaceMember& member : members) {
      (member.role == LivePhotoResourceRole::photo ? hasPhoto : hasVideo) = true;
    }
    if (!hasPhoto || !hasVideo) continue;
    for (const PlaceMember& member : members) {
      auto identifier = member.role == LivePhotoResourceRole::photo
                            ? LivePhotoMetadataReader::imageContentIdentifier(member.path)
                            : LivePhotoMetadataReader::videoContentIdentifier(member.path);
      if (identifier) candidates.push_back({member.index, std::move(*identifier), member.role});
    }
  }

  auto assignments = LivePhotoPairingPolicy::assignments(candidates);
  for (const auto& [index, assignment] : assignments) {
    MethodMap& item = *std::get_if<MethodMap>(&items[index].value);
    item["resourceGroupId"] = assignment.resourceGroupId;
    item["resourceRole"] = rawValue(assignment.role);
  }
  return items;
}

}  // namespace marrobel::host
