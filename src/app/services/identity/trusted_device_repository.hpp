#pragma once

#include <boost/json/array.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/receiver_instance.hpp"
#include "app/models/trusted_device.hpp"
#include "app/utils/async.hpp"
#include "app/utils/time.hpp"

#include "app/services/identity/imports.hpp"

namespace marrobel::platform {
class PreferenceStore;
}  // namespace marrobel::platform

namespace marrobel::identity {

// The trusted-device list and the pending revocations of this device, kept as JSON text in the preference
// store.
//
// Every change is made in memory, then written (whole collections, synchronously, so writes reach the store
// in the order of the changes), then listeners are notified once. A failed write raises after the in-memory
// change and notifies no one. Lives on the core loop.
class TrustedDeviceRepository : public ChangeNotifier {
 public:
  static constexpr std::string_view devicesKey = "marrobel.trusted_devices.v1";
  static constexpr std::string_view revocationsKey = "marrobel.trusted_device_revocations.v1";
  // A device seen again within this interval, unchanged, is not written again.
  static constexpr std::chrono::seconds seenWriteInterval{60};
  static constexpr std::string_view unverifiableIdentityMessage =
      "The trusted device has no verifiable public-key identity";
  static constexpr std::string_view identityConflictMessage =
      "Trusted device identity conflict. Remove the old device first.";

  explicit TrustedDeviceRepository(PreferenceStore& preferences, NowSource now = systemNow);

  // Fills both collections from the preference store; writes nothing and notifies no one. A stored device
  // that cannot be read, or whose device key is not the key id of its public key, is skipped (and logged);
  // the others are kept. Text that is not a JSON array (object for revocations) leaves the collection as it
  // was.
  void load();

  // In list order: newest `lastSeenAt` first.
  std::vector<TrustedDevice> devices() const { return devices_; }
  // Instance identifier -> the device key it had when this device's user removed it.
  std::map<std::string, std::string> pendingRevocations() const { return revocations_; }

  std::optional<TrustedDevice> find(std::string_view instanceId) const;
  // The device when its instance identifier, device key and public key all match and the device key is the
  // key id of the public key; empty keys never match.
  std::optional<TrustedDevice> matchIdentity(std::string_view instanceId, std::string_view deviceKey,
                                             std::string_view identityPublicKey) const;
  std::optional<TrustedDevice> matchReceiver(const ReceiverInstance& receiver) const;
  // matchIdentity, limited to devices this device accepts transfers from without a prompt.
  std::optional<TrustedDevice> matchIncoming(std::string_view instanceId, std::string_view deviceKey,
                                             std::string_view identityPublicKey) const;

  // Lets the peer deliver into the folder at `receiveFolderPath` (or its earlier local folders) without a
  // prompt; clears a pending revocation of the peer. A record of the same instance identifier with another
  // identity is replaced. ArgumentError(unverifiableIdentityMessage) without a verifiable identity.
  TrustedDevice trustIncomingPeer(std::string_view deviceKey, std::string_view identityPublicKey,
                                  std::string_view instanceId, std::string_view name,
                                  std::string_view platform,
                                  const std::optional<std::string>& receiveFolderPath = std::nullopt);

  // Records the peer's grant (its folders replace earlier ones). StateError(identityConflictMessage) when the
  // instance identifier's record carries another identity; ArgumentError without a verifiable identity.
  TrustedDevice applyRemoteGrant(std::string_view deviceKey, std::string_view identityPublicKey,
                                 std::string_view instanceId, std::string_view name,
                                 std::string_view platform, std::vector<TrustedFolder> remoteFolders);

  // The peer withdrew its grant: the record loses it, or goes when this device does not trust the peer
  // either.
  void revokeRemoteGrant(std::string_view instanceId, std::string_view deviceKey,
                         std::string_view identityPublicKey);

  // This device's user removes the peer. The pending revocation is written before the device list, so it is
  // in the store by the time this returns and the caller sends it.
  void revoke(std::string_view instanceId);

  // The peer acknowledged the revocation with this device key.
  void markRevocationDelivered(std::string_view instanceId, std::string_view deviceKey);

  // A trusted receiver is online. Only `lastSeenAt` changes, at most about once per `seenWriteInterval`: the
  // receiver's name and platform come from unsigned discovery and are not taken into the record.
  void markSeen(const ReceiverInstance& receiver);
  // The same for a peer whose name and platform come from its signed hello on an authenticated connection:
  // they are taken into the record, a change at once.
  void markSeenAuthenticated(const ReceiverInstance& receiver);

  // [{"id", "name"}] of the device's local folders (never a path); empty when the device is unknown.
  boost::json::array publicLocalFoldersFor(std::string_view instanceId) const;

  // Lets the peer deliver without a prompt into the one folder at `folderPath`; nothing for an unknown
  // device.
  void updateLocalFolder(std::string_view instanceId, std::string_view folderPath);

  // 20 lowercase hex digits of SHA-256 over the instance identifier, NUL and the absolute normalised path.
  static std::string folderId(std::string_view instanceId, std::string_view folderPath);
  // A local folder for the peer at that path (name: the base name, else "Receive files").
  static TrustedFolder localFolderFromPath(std::string_view instanceId, std::string_view folderPath);
  // The path made absolute against the working directory and normalised ("." and ".." resolved, no repeated
  // or trailing "/").
  static std::string normalizeAbsolutePath(std::string_view path);

 private:
  void replace(TrustedDevice device);
  void persistDevices();
  void persistRevocations();
  void seen(const ReceiverInstance& receiver, bool takeNameAndPlatform);
  void requireVerifiableIdentity(std::string_view deviceKey, std::string_view identityPublicKey,
                                 std::string_view instanceId) const;
  const TrustedDevice* findPointer(std::string_view instanceId) const;
  // The record of a peer with a proved identity, seen now: trusted since `existing` was, or from now on.
  TrustedDevice peerRecord(std::string_view deviceKey, std::string_view identityPublicKey,
                           std::string_view instanceId, std::string_view name, std::string_view platform,
                           const std::optional<TrustedDevice>& existing) const;

  PreferenceStore& preferences_;
  NowSource now_;
  std::vector<TrustedDevice> devices_;
  std::map<std::string, std::string> revocations_;
};

}  // namespace marrobel::identity
