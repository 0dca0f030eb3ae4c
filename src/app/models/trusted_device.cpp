/*
 * Converts trusted peers and their folders between structs and JSON, and picks a folder by
 * identifier or by position. Reading runs from TrustedDevice::fromJson through readFolders to
 * TrustedFolder::fromJson, and writing mirrors it through foldersToJson. Local folders keep their
 * path both ways, while remote folders lose it on reading and on writing. Folder order is
 * preserved and matters, because both lookups fall back on the front element.
 */
#include "app/models/trusted_device.hpp"

#include <boost/json/array.hpp>

#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"

namespace marrobel::models {

namespace {

constexpr std::string_view kInvalidFolder = "invalid_trusted_folder";
constexpr std::string_view kInvalidDevice = "invalid_trusted_device";

std::optional<std::string> optionalString(const boost::json::object& json, std::string_view key,
                                          std::string_view code) {
  return jsonOptionalString(json, key, code);
}

// Absent and unparsable text both end in `now`. The device reader passes the same `now` for both
// of its times, so a record lacking both gets equal trustedAt and lastSeenAt.
DateTime readTime(const boost::json::object& json, std::string_view key, DateTime now) {
  const auto text = optionalString(json, key, kInvalidDevice);
  if (!text) return now;
  return parseIsoDateTime(*text).value_or(now);
}

std::vector<TrustedFolder> readFolders(const boost::json::object& json, std::string_view key, bool keepPath) {
  std::vector<TrustedFolder> folders;
  const auto* value = jsonFind(json, key);
  if (!value || !value->is_array()) return folders;
  for (const auto& element : value->get_array()) {
    if (!element.is_object()) continue;
    // A non-object element is merely skipped, but a wrongly typed member inside an object throws
    // from here and abandons the whole device, with the folder code rather than the device code.
    TrustedFolder folder = TrustedFolder::fromJson(element.get_object());
    // A missing or null "id" has become "" by now, so this one test covers those cases too. Stored
    // folders therefore have an identifier that localFolder can match, since it treats an empty
    // one as no request.
    if (folder.id.empty()) continue;
    if (!keepPath) folder.path.reset();
    folders.push_back(std::move(folder));
  }
  return folders;
}

boost::json::array foldersToJson(const std::vector<TrustedFolder>& folders, bool includePath) {
  boost::json::array out;
  out.reserve(folders.size());
  for (const auto& folder : folders) out.emplace_back(folder.toJson(includePath));
  return out;
}

}  // namespace

boost::json::object TrustedFolder::toJson(bool includePath) const {
  boost::json::object out;
  out["id"] = id;
  out["name"] = name;
  // With `includePath` set, a folder without a path still writes the key as null; otherwise the
  // key is left out. Reading gives no path in either case.
  if (includePath) out["path"] = jsonStringOrNull(path);
  return out;
}

TrustedFolder TrustedFolder::fromJson(const boost::json::object& json) {
  TrustedFolder folder;
  folder.id = optionalString(json, "id", kInvalidFolder).value_or("");
  folder.name = optionalString(json, "name", kInvalidFolder).value_or("Receive files");
  folder.path = optionalString(json, "path", kInvalidFolder);
  return folder;
}

TrustedDevice TrustedDevice::copyWith(const Changes& changes) const {
  // Starting from a full copy carries over whatever Changes leaves unset. For the folder lists, an
  // engaged but empty vector clears the list, while nullopt keeps it.
  TrustedDevice copy = *this;
  if (changes.acceptIncoming) copy.acceptIncoming = *changes.acceptIncoming;
  if (changes.canSendDeferred) copy.canSendDeferred = *changes.canSendDeferred;
  if (changes.lastSeenAt) copy.lastSeenAt = *changes.lastSeenAt;
  if (changes.localFolders) copy.localFolders = *changes.localFolders;
  if (changes.name) copy.name = *changes.name;
  if (changes.platform) copy.platform = *changes.platform;
  if (changes.remoteFolders) copy.remoteFolders = *changes.remoteFolders;
  return copy;
}

std::optional<TrustedFolder> TrustedDevice::localFolder(std::optional<std::string_view> folderId) const {
  if (localFolders.empty()) return std::nullopt;
  if (folderId && !folderId->empty()) {
    for (const auto& folder : localFolders) {
      // The first match wins if identifiers repeat.
      if (folder.id == *folderId) return folder;
    }
  }
  // With folders "a" and "b", asking for "b" returns "b", but asking for "x" returns "a". A caller
  // that needs an exact match must compare the returned id.
  return localFolders.front();
}

std::optional<TrustedFolder> TrustedDevice::defaultRemoteFolder() const {
  if (remoteFolders.empty()) return std::nullopt;
  return remoteFolders.front();
}

boost::json::object TrustedDevice::toJson() const {
  boost::json::object out;
  out["instanceId"] = instanceId;
  out["deviceKey"] = deviceKey;
  out["identityPublicKey"] = identityPublicKey;
  out["name"] = name;
  out["platform"] = platform;
  out["trustedAt"] = formatIsoLocal(trustedAt);
  out["lastSeenAt"] = formatIsoLocal(lastSeenAt);
  out["acceptIncoming"] = acceptIncoming;
  out["canSendDeferred"] = canSendDeferred;
  out["localFolders"] = foldersToJson(localFolders, true);
  out["remoteFolders"] = foldersToJson(remoteFolders, false);
  return out;
}

TrustedDevice TrustedDevice::fromJson(const boost::json::object& json, DateTime now) {
  TrustedDevice device;
  device.instanceId = optionalString(json, "instanceId", kInvalidDevice).value_or("");
  device.deviceKey = optionalString(json, "deviceKey", kInvalidDevice).value_or("");
  device.identityPublicKey = optionalString(json, "identityPublicKey", kInvalidDevice).value_or("");
  device.name = optionalString(json, "name", kInvalidDevice).value_or("Unnamed device");
  device.platform = optionalString(json, "platform", kInvalidDevice).value_or("unknown");
  device.trustedAt = readTime(json, "trustedAt", now);
  device.lastSeenAt = readTime(json, "lastSeenAt", now);
  device.acceptIncoming = jsonOptionalBool(json, "acceptIncoming", kInvalidDevice).value_or(false);
  device.canSendDeferred = jsonOptionalBool(json, "canSendDeferred", kInvalidDevice).value_or(false);
  device.localFolders = readFolders(json, "localFolders", true);
  device.remoteFolders = readFolders(json, "remoteFolders", false);
  return device;
}

}  // namespace marrobel::models
