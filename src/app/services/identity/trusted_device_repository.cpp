/*
 * Holds the peers this device knows in a vector and the removals still to be told to peers in a
 * map, both keyed in practice by instance identifier. Changes that keep a device build a complete
 * new record and hand it to replace(), which swaps it in, sorts, writes and notifies; removals
 * erase directly and then do the same writing and notifying. An instance identifier alone only
 * locates a record: whatever a peer claims about itself goes through matchIdentity() or
 * requireVerifiableIdentity(), which tie the device key to the public key. load() fills both
 * collections from the text that the two persist methods write.
 */
#include "app/services/identity/trusted_device_repository.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>

#include "app/platform/preference_store.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"

#include "app/services/identity/imports.hpp"

namespace marrobel::identity {

namespace {

// Trailing slashes are dropped before the last segment is cut out: "/a/b//" shrinks to "/a/b" and
// gives "b". A path of slashes alone gives "/", an empty one gives an empty string.
std::string baseName(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? std::string() : std::string("/");
  const std::size_t start = path.rfind('/', end - 1);
  return std::string(path.substr(start == std::string_view::npos ? 0 : start + 1,
                                 end - (start == std::string_view::npos ? 0 : start + 1)));
}

// Text with no characters counts as blank too, since all_of holds for an empty range. The range
// from tab to carriage return covers the ASCII line and tab controls without asking the locale.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

// An empty time function is replaced by the system clock here, so now_() can be called everywhere
// else without a check.
TrustedDeviceRepository::TrustedDeviceRepository(PreferenceStore& preferences, NowSource now)
    : preferences_(preferences), now_(now ? std::move(now) : NowSource(systemNow)) {}

void TrustedDeviceRepository::load() {
  // Read once, so that all the records of one load are read against the same moment.
  const DateTime now = now_();
  const auto devicesText = preferences_.getString(std::string(devicesKey));
  if (devicesText && !devicesText->empty()) {
    boost::system::error_code ec;
    const boost::json::value parsed = jsonParsePeerText(*devicesText, ec);
    if (ec || !parsed.is_array()) {
      logWarning("trusted devices: the stored list is not a JSON array; it is not loaded");
    } else {
      // The stored order is taken over without sorting, because persistDevices() writes the list
      // in the order replace() gave it.
      devices_.clear();
      std::size_t index = 0;
      for (const auto& element : parsed.get_array()) {
        // Counted before anything can be skipped, so the number in a warning is the zero-based
        // place in the stored array, not in devices_.
        const std::size_t position = index++;
        if (!element.is_object()) continue;
        try {
          TrustedDevice device = TrustedDevice::fromJson(element.get_object(), now);
          // A record whose two keys disagree could not pass matchIdentity() later, so keeping it
          // would only show a device that is never recognised.
          if (device.instanceId.empty() || device.identityPublicKey.empty() ||
              DeviceIdentityService::keyIdForPublicKey(device.identityPublicKey) != device.deviceKey) {
            logWarning("trusted devices: stored device " + std::to_string(position) +
                       " has no verifiable identity; skipped");
            continue;
          }
          devices_.push_back(std::move(device));
        } catch (const std::exception& error) {
          // One unreadable record must not cost the records after it.
          logWarning("trusted devices: stored device " + std::to_string(position) + " is unreadable (" +
                     errorText(error) + "); skipped");
        }
      }
    }
  }

  // Read independently of the devices: an unreadable device list does not keep the pending
  // revocations from loading.
  const auto revocationsText = preferences_.getString(std::string(revocationsKey));
  if (revocationsText && !revocationsText->empty()) {
    boost::system::error_code ec;
    const boost::json::value parsed = jsonParsePeerText(*revocationsText, ec);
    if (ec || !parsed.is_object()) {
      logWarning("trusted devices: the stored revocations are not a JSON object; they are not loaded");
    } else {
      revocations_.clear();
      for (const auto& member : parsed.get_object()) {
        if (member.key().empty() || !member.value().is_string() || member.value().get_string().empty()) {
          logWarning("trusted devices: a stored revocation is malformed; skipped");
          continue;
        }
        revocations_[std::string(member.key())] = std::string(member.value().get_string());
      }
    }
  }
}

// The pointer leads into devices_ and is good only until that vector next changes. Callers must
// finish with it, or copy the record, before replace() or an erase runs.
const TrustedDevice* TrustedDeviceRepository::findPointer(std::string_view instanceId) const {
  for (const auto& device : devices_) {
    if (device.instanceId == instanceId) return &device;
  }
  return nullptr;
}

// Gives a copy, which stays usable while the list is changed; the methods that rebuild a record
// depend on that.
std::optional<TrustedDevice> TrustedDeviceRepository::find(std::string_view instanceId) const {
  if (const auto* device = findPointer(instanceId)) return *device;
  return std::nullopt;
}

std::optional<TrustedDevice> TrustedDeviceRepository::matchIdentity(
    std::string_view instanceId, std::string_view deviceKey, std::string_view identityPublicKey) const {
  const auto* device = findPointer(instanceId);
  // Tested before the comparison, so a record and a peer that both lack a key do not count as
  // equal.
  if (!device || deviceKey.empty() || identityPublicKey.empty()) return std::nullopt;
  if (device->deviceKey != deviceKey || device->identityPublicKey != identityPublicKey) return std::nullopt;
  // Derived afresh from the presented key, so a match does not rest on the record having been
  // checked when it was stored.
  if (DeviceIdentityService::keyIdForPublicKey(identityPublicKey) != deviceKey) return std::nullopt;
  return *device;
}

std::optional<TrustedDevice> TrustedDeviceRepository::matchReceiver(const ReceiverInstance& receiver) const {
  return matchIdentity(receiver.instanceId, receiver.deviceKey, receiver.identityPublicKey);
}

std::optional<TrustedDevice> TrustedDeviceRepository::matchIncoming(
    std::string_view instanceId, std::string_view deviceKey, std::string_view identityPublicKey) const {
  auto device = matchIdentity(instanceId, deviceKey, identityPublicKey);
  // A record may exist only because the peer lets this device send to it, as applyRemoteGrant()
  // creates it; that gives the peer no right in the other direction.
  if (device && !device->acceptIncoming) return std::nullopt;
  return device;
}

// Callers run this before they touch any state, so a refused identity leaves lists, store and
// listeners as they were. An empty device key needs no test of its own, as it has to equal the
// derived key id.
void TrustedDeviceRepository::requireVerifiableIdentity(std::string_view deviceKey,
                                                        std::string_view identityPublicKey,
                                                        std::string_view instanceId) const {
  if (instanceId.empty() || identityPublicKey.empty() ||
      DeviceIdentityService::keyIdForPublicKey(identityPublicKey) != deviceKey) {
    throw ArgumentError("identityPublicKey", std::string(unverifiableIdentityMessage));
  }
}

// Fills only what both kinds of trust share. The permission flags and folder lists keep their
// defaults, and the caller must set them or carry them over from the earlier record.
TrustedDevice TrustedDeviceRepository::peerRecord(std::string_view deviceKey,
                                                  std::string_view identityPublicKey,
                                                  std::string_view instanceId, std::string_view name,
                                                  std::string_view platform,
                                                  const std::optional<TrustedDevice>& existing) const {
  // One reading serves both times, so a newly trusted device has equal trustedAt and lastSeenAt.
  const DateTime now = now_();
  TrustedDevice device;
  device.instanceId = std::string(instanceId);
  device.deviceKey = std::string(deviceKey);
  device.identityPublicKey = std::string(identityPublicKey);
  device.name = std::string(name);
  device.platform = std::string(platform);
  device.trustedAt = existing ? existing->trustedAt : now;
  device.lastSeenAt = now;
  return device;
}

TrustedDevice TrustedDeviceRepository::trustIncomingPeer(
    std::string_view deviceKey, std::string_view identityPublicKey, std::string_view instanceId,
    std::string_view name, std::string_view platform, const std::optional<std::string>& receiveFolderPath) {
  requireVerifiableIdentity(deviceKey, identityPublicKey, instanceId);
  std::optional<TrustedDevice> existing = find(instanceId);
  if (existing && (existing->deviceKey != deviceKey || existing->identityPublicKey != identityPublicKey)) {
    // From here on the peer counts as new: its trust starts now, and neither the send permission
    // nor the folders of the earlier identity pass to the new one.
    existing.reset();
  }
  TrustedDevice device = peerRecord(deviceKey, identityPublicKey, instanceId, name, platform, existing);
  device.acceptIncoming = true;
  // Whether this device may send is the peer's decision, so accepting its transfers only carries
  // the earlier answer over.
  device.canSendDeferred = existing ? existing->canSendDeferred : false;
  // A given path replaces the whole list with one folder. An absent or empty path keeps the
  // earlier folders, or leaves none for a new peer.
  if (receiveFolderPath && !receiveFolderPath->empty()) {
    device.localFolders = {localFolderFromPath(instanceId, *receiveFolderPath)};
  } else if (existing) {
    device.localFolders = existing->localFolders;
  }
  if (existing) device.remoteFolders = existing->remoteFolders;

  // The pending revocation goes first: once the peer is trusted again it must not be told otherwise.
  if (revocations_.erase(std::string(instanceId)) > 0) persistRevocations();
  replace(device);
  return device;
}

TrustedDevice TrustedDeviceRepository::applyRemoteGrant(std::string_view deviceKey,
                                                        std::string_view identityPublicKey,
                                                        std::string_view instanceId, std::string_view name,
                                                        std::string_view platform,
                                                        std::vector<TrustedFolder> remoteFolders) {
  requireVerifiableIdentity(deviceKey, identityPublicKey, instanceId);
  const std::optional<TrustedDevice> existing = find(instanceId);
  if (existing && (existing->deviceKey != deviceKey || existing->identityPublicKey != identityPublicKey)) {
    // Unlike trustIncomingPeer(), a grant may not displace another identity under the same
    // instance identifier. It is thrown before anything has changed.
    throw StateError(std::string(identityConflictMessage));
  }
  TrustedDevice device = peerRecord(deviceKey, identityPublicKey, instanceId, name, platform, existing);
  // A grant opens only the way from this device to the peer; a record created by it does not
  // accept incoming transfers.
  device.acceptIncoming = existing ? existing->acceptIncoming : false;
  device.canSendDeferred = true;
  if (existing) device.localFolders = existing->localFolders;
  for (auto& folder : remoteFolders) folder.path.reset();  // a peer's folders have no path on this device
  device.remoteFolders = std::move(remoteFolders);
  replace(device);
  return device;
}

void TrustedDeviceRepository::revokeRemoteGrant(std::string_view instanceId, std::string_view deviceKey,
                                                std::string_view identityPublicKey) {
  // All three values have to match, so a withdrawal carrying other keys leaves the record alone.
  const auto device = matchIdentity(instanceId, deviceKey, identityPublicKey);
  if (!device) return;
  if (device->acceptIncoming) {
    // Incoming trust is this device's own decision and outlives the peer's withdrawal, so only the
    // send permission and the peer's folders go.
    replace(device->copyWith({.canSendDeferred = false, .remoteFolders = std::vector<TrustedFolder>{}}));
    return;
  }
  // Nothing is left of the relation in either direction. No revocation is queued, since the peer
  // itself ended it.
  std::erase_if(devices_, [&](const TrustedDevice& d) { return d.instanceId == instanceId; });
  persistDevices();
  notifyListeners();
}

void TrustedDeviceRepository::revoke(std::string_view instanceId) {
  if (const auto* device = findPointer(instanceId)) {
    // The key is saved before the record disappears, because markRevocationDelivered() later
    // compares the acknowledgement with it. For an unknown device an earlier pending entry stays
    // as it is.
    revocations_[std::string(instanceId)] = device->deviceKey;
  }
  std::erase_if(devices_, [&](const TrustedDevice& d) { return d.instanceId == instanceId; });
  persistRevocations();
  persistDevices();
  notifyListeners();
}

void TrustedDeviceRepository::markRevocationDelivered(std::string_view instanceId,
                                                      std::string_view deviceKey) {
  const auto it = revocations_.find(std::string(instanceId));
  // An acknowledgement under another device key does not settle the entry, which stays pending for
  // the identity that was removed.
  if (it == revocations_.end() || it->second != deviceKey) return;
  revocations_.erase(it);
  persistRevocations();
  notifyListeners();
}

void TrustedDeviceRepository::markSeen(const ReceiverInstance& receiver) {
  seen(receiver, false);
}

void TrustedDeviceRepository::markSeenAuthenticated(const ReceiverInstance& receiver) {
  seen(receiver, true);
}

void TrustedDeviceRepository::seen(const ReceiverInstance& receiver, bool takeNameAndPlatform) {
  const auto device = matchReceiver(receiver);
  if (!device) return;
  const DateTime now = now_();
  // Without taking name and platform this is true whatever the receiver reports, so only the time
  // decides below.
  const bool unchanged =
      !takeNameAndPlatform || (receiver.name == device->name && receiver.platform == device->platform);
  // With the interval of 60 seconds, a device last seen at 12:00:00 is skipped up to and including
  // 12:01:00 and written after that. A changed name or platform does not wait.
  if (unchanged && now - device->lastSeenAt <= seenWriteInterval) return;
  TrustedDevice::Changes changes{.lastSeenAt = now};
  if (takeNameAndPlatform) {
    changes.name = receiver.name;
    changes.platform = receiver.platform;
  }
  replace(device->copyWith(changes));
}

boost::json::array TrustedDeviceRepository::publicLocalFoldersFor(std::string_view instanceId) const {
  boost::json::array out;
  if (const auto* device = findPointer(instanceId)) {
    for (const auto& folder : device->localFolders) out.emplace_back(folder.toJson(false));
  }
  return out;
}

void TrustedDeviceRepository::updateLocalFolder(std::string_view instanceId, std::string_view folderPath) {
  const auto* device = findPointer(instanceId);
  if (!device) return;
  // The changed copy is complete before replace() alters the vector that the pointer leads into.
  // The new folder takes the place of the whole earlier list.
  replace(device->copyWith(
      {.acceptIncoming = true,
       .localFolders = std::vector<TrustedFolder>{localFolderFromPath(instanceId, folderPath)}}));
}

// Works on the text alone: the path need not exist and symbolic links are not followed. For
// example "/a/./b/../c//" keeps a, skips ".", drops b again at "..", and gives "/a/c".
std::string TrustedDeviceRepository::normalizeAbsolutePath(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // An empty path becomes the working directory itself. When that directory cannot be read the
    // root stands in, and the doubled slash this produces vanishes in the split below.
    absolute = (ec ? std::string("/") : cwd.string()) + "/" + absolute;
  }
  // The segments are views into `absolute`, which must not be changed until they have been joined
  // again.
  std::vector<std::string_view> segments;
  std::string_view rest(absolute);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root there is nothing left to drop, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string TrustedDeviceRepository::folderId(std::string_view instanceId, std::string_view folderPath) {
  std::string input(instanceId);
  // The NUL keeps the two parts apart. Without it, instance "a" with "/b/c" and instance "a/b"
  // with "/c" would both hash "a/b/c".
  input += '\0';
  input += normalizeAbsolutePath(folderPath);
  return toHex(DeviceIdentityService::sha256(asBytes(input))).substr(0, 20);
}

// The identifier comes from the normalised path but the path is stored as given, so "/data/in" and
// "/data/in/" yield the same identifier and name with different path text.
TrustedFolder TrustedDeviceRepository::localFolderFromPath(std::string_view instanceId,
                                                           std::string_view folderPath) {
  TrustedFolder folder;
  folder.id = folderId(instanceId, folderPath);
  const std::string base = baseName(folderPath);
  folder.name = isBlank(base) ? "Receive files" : base;
  folder.path = std::string(folderPath);
  return folder;
}

void TrustedDeviceRepository::replace(TrustedDevice device) {
  const auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const TrustedDevice& d) { return d.instanceId == device.instanceId; });
  if (it != devices_.end()) {
    *it = std::move(device);
  } else {
    devices_.push_back(std::move(device));
  }
  // The sort is stable, so devices last seen at the same moment keep their relative order instead
  // of changing places at each update.
  std::stable_sort(devices_.begin(), devices_.end(), [](const TrustedDevice& a, const TrustedDevice& b) {
    return a.lastSeenAt > b.lastSeenAt;
  });
  persistDevices();
  notifyListeners();
}

// An empty list is written as an empty array, not as empty text, so load() reads it as a list
// without devices.
void TrustedDeviceRepository::persistDevices() {
  boost::json::array list;
  list.reserve(devices_.size());
  for (const auto& device : devices_) list.emplace_back(device.toJson());
  preferences_.setString(std::string(devicesKey), jsonSerialize(list));
}

void TrustedDeviceRepository::persistRevocations() {
  boost::json::object map;
  for (const auto& [instanceId, deviceKey] : revocations_) map[instanceId] = deviceKey;
  preferences_.setString(std::string(revocationsKey), jsonSerialize(map));
}

}  // namespace marrobel::identity
