#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/time.hpp"

namespace marrobel::models {

// A receive folder in a trust relation: one of this device's folders that a peer may deliver into (with its
// path), or one of the peer's folders that this device may deliver into (without a path).
struct TrustedFolder {
  std::string id;
  std::string name = "Receive files";
  std::optional<std::string> path;

  // {"id", "name", "path" (null when none)}; without "path" when `includePath` is false.
  boost::json::object toJson(bool includePath = true) const;
  // "id" "" and "name" "Receive files" when absent or null, "path" text or none. A member of another JSON
  // type raises FormatError("invalid_trusted_folder").
  static TrustedFolder fromJson(const boost::json::object& json);

  bool operator==(const TrustedFolder&) const = default;
};

// One peer in the trusted-device list: incoming trust set by this device's user (`acceptIncoming`,
// `localFolders`) and the grant received from the peer (`canSendDeferred`, `remoteFolders`).
struct TrustedDevice {
  std::string instanceId;
  std::string deviceKey;
  std::string identityPublicKey;
  std::string name = "Unnamed device";
  std::string platform = "unknown";
  DateTime trustedAt{};
  DateTime lastSeenAt{};
  bool acceptIncoming = false;
  bool canSendDeferred = false;
  std::vector<TrustedFolder> localFolders;
  std::vector<TrustedFolder> remoteFolders;

  struct Changes {
    std::optional<bool> acceptIncoming = std::nullopt;
    std::optional<bool> canSendDeferred = std::nullopt;
    std::optional<DateTime> lastSeenAt = std::nullopt;
    std::optional<std::vector<TrustedFolder>> localFolders = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> platform = std::nullopt;
    std::optional<std::vector<TrustedFolder>> remoteFolders = std::nullopt;
  };
  // A copy with the given fields replaced; the instance identifier, the keys and `trustedAt` never change.
  TrustedDevice copyWith(const Changes& changes) const;

  // The local folder with that identifier; the first local folder when the identifier is none, empty or
  // unknown; none when there are no local folders.
  std::optional<TrustedFolder> localFolder(std::optional<std::string_view> folderId = std::nullopt) const;
  // The first remote folder, or none.
  std::optional<TrustedFolder> defaultRemoteFolder() const;

  // The stored form; times as ISO-8601 local date-time text.
  boost::json::object toJson() const;
  // Reads the stored form. Absent or null members take their defaults ("Unnamed device", "unknown", `now` for
  // times that are missing or do not parse, false, no folders; a folder list that is not an array is empty;
  // folder elements that are not objects or have an empty identifier are skipped; remote folders lose their
  // path). A present member of another JSON type raises FormatError("invalid_trusted_device").
  static TrustedDevice fromJson(const boost::json::object& json, DateTime now);

  bool operator==(const TrustedDevice&) const = default;
};

}  // namespace marrobel::models
