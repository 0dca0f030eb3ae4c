#include "host/native_source_file_channel.hpp"

#include <filesystem>
#include <map>
#include <optional>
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

// The role that a path's extension gives, or nothing for a file that cannot be half of a live photo.
std::optional<LivePhotoResourceRole> roleOfExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2) return std::nullopt;
  extension = unicodeLowerCase(extension.substr(1));
  if (LivePhotoMetadataReader::photoExtensions().contains(extension)) return LivePhotoResourceRole::photo;
  if (LivePhotoMetadataReader::pairedVideoExtensions().contains(extension)) {
    return LivePhotoResourceRole::pairedVideo;
  }
  return std::nullopt;
}

// The place key of an item that may take part (its folder resolved lexically, no link followed, a NUL and its
// base name, all lower case) with its member data; nothing for an item that does not.
std::optional<std::pair<std::string, PlaceMember>> placeOf(const MethodMap& item, std::size_t index) {
  if (item.empty()) return std::nullopt;
  if (auto group = item.find("resourceGroupId"); group != item.end() && !group->second.isNull()) {
    return std::nullopt;
  }
  auto uri = item.find("uri");
  const std::string* path = uri == item.end() ? nullptr : uri->second.getIf<std::string>();
  if (path == nullptr || path->empty() || path->find("://") != std::string::npos) return std::nullopt;
  // Resolving the whole path first gives "a/b/../IMG.HEIC" and "a/IMG.MOV" the same folder "a".
  std::filesystem::path file = std::filesystem::path(*path).lexically_normal();
  auto role = roleOfExtension(file);
  if (!role) return std::nullopt;
  std::string folder = file.parent_path().string();
  std::string key = unicodeLowerCase(folder) + '\0' + unicodeLowerCase(file.stem().string());
  return std::make_pair(std::move(key), PlaceMember{index, *path, *role});
}

}  // namespace

void NativeSourceFileChannel::install(MethodChannelBus& bus,
                                      std::shared_ptr<NativeSourceFileChannel> channel) {
  bus.setHostHandler(kChannelName, [channel](const std::string& method, const MethodValue& arguments) {
    return channel->handle(method, arguments);
  });
}

MethodResult NativeSourceFileChannel::handle(const std::string& method, const MethodValue& arguments) {
  if (method != "expandLivePhotoSelections") return MethodResult::notImplemented();
  const MethodValue* items = arguments.getIf<MethodMap>() == nullptr ? nullptr : arguments.find("items");
  const MethodList* list = items == nullptr ? nullptr : items->getIf<MethodList>();
  bool wellFormed = list != nullptr;
  for (std::size_t i = 0; wellFormed && i < list->size(); ++i)
    wellFormed = (*list)[i].getIf<MethodMap>() != nullptr;
  if (!wellFormed) return MethodResult::error(kInvalidSelection, "Invalid Live Photo selection");
  return MethodResult::success(expandLivePhotoSelections(*list));
}

MethodList NativeSourceFileChannel::expandLivePhotoSelections(const MethodList& items) {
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
  MethodList answer = items;
  for (const auto& [index, assignment] : assignments) {
    MethodMap& item = *std::get_if<MethodMap>(&answer[index].value);
    item["resourceGroupId"] = assignment.resourceGroupId;
    item["resourceRole"] = rawValue(assignment.role);
  }
  return answer;
}

}  // namespace marrobel::host
