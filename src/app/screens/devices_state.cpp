/*
 * Turns the signaling client's receivers and the trusted-device store into a translated model of
 * three sections, and runs the trust operations a user starts from them. Changes in either source
 * lead to a throttled rebuild that hands a complete new model to the publish callback. The
 * operations are coroutines that can outlast the presenter: they copy the service references and a
 * weak liveness token first, and check the token before touching members after a wait.
 */
#include "app/screens/devices_state.hpp"

#include <algorithm>
#include <set>

#include "app/l10n/source_translations.hpp"
#include "app/screens/home_presenter.hpp"
#include "app/screens/ui_prompts.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// The comparison is exact, including case: "android" and "iOS" count as phones, while "Android" or
// "ios" would not.
bool isPhone(const std::string& platform) {
  return platform == "android" || platform == "iOS";
}

// Zero takes the plural: 0 gives "0 devices", 1 gives "1 device", 2 gives "2 devices". The callers
// translate the finished phrase, number included.
std::string countText(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " device" : " devices");
}

}  // namespace

// Two separate tests place a peer. matchIdentity, on identifier and both keys, decides whether a
// stored device counts as online, and matchReceiver decides whether the peer is left out of the
// nearby list. A peer that passes only the second is therefore not nearby, and a stored device
// with its identifier is listed as offline.
DeviceSections deriveDeviceSections(const std::vector<ReceiverInstance>& peers,
                                    const TrustedDeviceRepository& trusted) {
  DeviceSections sections;
  std::set<std::string> onlineTrusted;
  for (const auto& peer : peers) {
    if (trusted.matchIdentity(peer.instanceId, peer.deviceKey, peer.identityPublicKey)) {
      onlineTrusted.insert(peer.instanceId);
    }
    if (!trusted.matchReceiver(peer)) sections.nearby.push_back(peer);
  }
  for (auto& device : trusted.devices()) {
    if (onlineTrusted.contains(device.instanceId)) {
      sections.trustedOnline.push_back(std::move(device));
    } else {
      sections.offline.push_back(std::move(device));
    }
  }
  return sections;
}

// Both sources feed the same throttle. Nothing is published from here, so the owner has to publish
// the first model itself through build().
DevicesPresenter::DevicesPresenter(Clock& clock, DisplayContext display, DevicesServices services,
                                   Publish publish)
    : clock_(clock), display_(std::move(display)), services_(services), publish_(std::move(publish)) {
  storeListener_ = services_.trustedDevices.addListener([this] { scheduleUpdate(); });
  signalingListener_ = services_.signaling.changes().addListener([this] { scheduleUpdate(); });
}

DevicesPresenter::~DevicesPresenter() {
  dispose();
}

// The flag stops scheduleUpdate from arming another timer, and makes requestTrust and changeFolder
// skip their notices when they resume later. The listeners and the timer capture this, so they are
// cancelled before the object goes.
void DevicesPresenter::dispose() {
  disposed_ = true;
  storeListener_.cancel();
  signalingListener_.cancel();
  pending_.cancel();
}

std::string DevicesPresenter::translate(std::string_view text) const {
  return SourceTranslations::of(display_, text);
}

// Publishes at most once per kMinInterval. With a model published at 1000 ms, a change at 1030
// starts a 70 ms timer, one at 1050 is absorbed by it, and the model built at 1100 holds both. A
// change at 1300 is already past due and gets a zero delay, which still goes through the timer.
void DevicesPresenter::scheduleUpdate() {
  if (disposed_ || pending_.isActive()) return;
  auto now = clock_.steadyNow();
  auto due = lastPublished_ + kMinInterval;
  auto delay = due > now ? std::chrono::duration_cast<Duration>(due - now) : Duration::zero();
  pending_ = clock_.startTimer(delay, [this] {
    if (disposed_) return;
    lastPublished_ = clock_.steadyNow();
    publish_(build());
  });
}

DeviceRowView DevicesPresenter::trustedRow(const TrustedDevice& device, bool online) const {
  DeviceRowView row;
  row.instanceId = device.instanceId;
  row.name = device.name;
  row.phone = isPhone(device.platform);
  row.online = online;
  // Only the state word is translated here; the platform is shown as the peer reported it.
  row.subtitle = device.platform + " · " + translate(online ? "Online" : "Offline");
  std::vector<std::string> parts{translate("Transfers can be queued while offline")};
  if (device.canSendDeferred) parts.push_back(translate("The other device allows automatic receiving"));
  if (device.acceptIncoming) parts.push_back(translate("This device allows automatic receiving"));
  // A device stored without a public key gets no fingerprint part at all.
  if (!device.identityPublicKey.empty()) {
    parts.push_back(
        translate("Public-key fingerprint " + DeviceIdentityService::fingerprint(device.identityPublicKey)));
  }
  // The separator goes before every part but the first, so two parts read "A · B".
  for (std::size_t i = 0; i < parts.size(); ++i) row.detailLine += (i ? " · " : "") + parts[i];
  // The row names just the first folder, even when the device has several.
  if (device.localFolders.empty()) {
    row.folderLine = translate("No receive folder selected");
    row.folderButton = translate("Choose folder");
  } else {
    row.folderLine = translate("Always receive to " + device.localFolders.front().name);
    row.folderButton = translate("Change");
  }
  return row;
}

// Reads both sources afresh on each call and changes no presenter state, so it can be called
// outside the throttle, as the binding does for its first model.
std::shared_ptr<const DevicesViewModel> DevicesPresenter::build() const {
  const DeviceSections sections =
      deriveDeviceSections(services_.signaling.receivers(), services_.trustedDevices);
  auto model = std::make_shared<DevicesViewModel>();
  model->nearby.title = translate("Nearby devices");
  model->nearby.count = translate(countText(sections.nearby.size()));
  // An empty list has two explanations: nothing was found, or the signaling service is not online
  // and nothing can be found.
  model->nearby.emptyText = translate(services_.signaling.status() == SignalingStatus::online
                                          ? "No new nearby devices found"
                                          : "Local network service temporarily unavailable");
  for (const auto& peer : sections.nearby) {
    DeviceRowView row;
    row.instanceId = peer.instanceId;
    row.name = peer.name;
    row.phone = isPhone(peer.platform);
    row.online = true;
    row.subtitle = peer.platform + translate(" · Same local network");
    model->nearby.rows.push_back(std::move(row));
  }
  model->trusted.title = translate("Trusted devices");
  model->trusted.count = translate(countText(sections.trustedOnline.size()));
  model->trusted.emptyText = translate("No trusted devices are online");
  for (const auto& device : sections.trustedOnline) model->trusted.rows.push_back(trustedRow(device, true));
  model->offline.title = translate("Offline devices");
  model->offline.count = translate(countText(sections.offline.size()));
  model->offline.emptyText = translate("No offline trusted devices");
  for (const auto& device : sections.offline) model->offline.rows.push_back(trustedRow(device, false));
  return model;
}

void DevicesPresenter::searchAgain() {
  services_.signaling.requestReceivers();
}

boost::asio::awaitable<void> DevicesPresenter::requestTrust(std::string instanceId) {
  const auto& peers = services_.signaling.receivers();
  auto it =
      std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.instanceId == instanceId; });
  if (it == peers.end()) co_return;
  // Copied because the receiver list may change while the request is awaited.
  const ReceiverInstance peer = *it;
  DevicesServices services = services_;
  std::weak_ptr<DevicesPresenter*> alive = alive_;
  const std::string code = services.signaling.identity().pairingCode(peer.identityPublicKey);
  // Without a pairing code there is nothing for the two users to compare, so an empty code ends
  // the request just as a peer without support for standalone pairing does.
  if (!peer.supportsStandaloneTrustedPairing || code.empty()) {
    services.pages.showNotice(
        translate("The other device is using an older version. Complete one transfer to establish trust."));
    co_return;
  }
  bool sent = false;
  try {
    sent = co_await services.signaling.requestTrustPairing(peer.instanceId);
  } catch (...) {
    // A thrown error leaves sent false, so the user sees the same notice as when the request was
    // not delivered.
    logWarning("Could not request trust of " + peer.instanceId + ": " + errorText(std::current_exception()));
  }
  // The order matters: disposed_ is a member and may be read only once the token shows that the
  // presenter still exists. translate() below needs the same guarantee.
  if (alive.expired() || disposed_) co_return;
  if (!sent) {
    services.pages.showNotice(
        translate("Could not send the trust request. Make sure the other device is online."));
    co_return;
  }
  PromptQuestion question;
  question.title = translate("Waiting for " + peer.name + " to confirm");
  question.message = translate(
      "Confirm automatic receiving on the other device and verify that both devices show exactly the same "
      "code.");
  question.code = PromptCode{.caption = translate("Pairing code"), .code = code};
  question.footer = translate("After confirmation, this device will appear in Trusted devices.");
  question.buttons = {translate("Close")};
  question.cancelButton = 0;
  // The answer is not used. Closing the prompt neither withdraws the request nor confirms it.
  co_await services.prompts.ask(std::move(question));
}

boost::asio::awaitable<void> DevicesPresenter::changeFolder(std::string instanceId) {
  DevicesServices services = services_;
  std::weak_ptr<DevicesPresenter*> alive = alive_;
  // The presenter may go away while the picker is open. Until the check further down, the code
  // uses the coroutine's own copies and no members.
  auto path = co_await services.prompts.pickFolder(translate("Allow this folder"));
  if (!path) co_return;
  bool sent = false;
  try {
    // The store is updated before the grant is sent, because the grant carries the folders read
    // back from the store. If the update throws, nothing is sent and no notice appears.
    services.trustedDevices.updateLocalFolder(instanceId, *path);
    sent = co_await services.signaling.grantTrust(services.trustedDevices.publicLocalFoldersFor(instanceId),
                                                  instanceId);
  } catch (...) {
    logWarning("Could not change the receive folder of " + instanceId + ": " +
               errorText(std::current_exception()));
    co_return;
  }
  if (alive.expired() || disposed_) co_return;
  // A false result still means the folder was saved, hence the text about a later sync.
  services.pages.showNotice(
      translate(sent ? "Receive folder updated" : "Folder saved and will sync when the device reconnects"));
}

boost::asio::awaitable<void> DevicesPresenter::revoke(std::string instanceId) {
  auto device = services_.trustedDevices.find(instanceId);
  if (!device) co_return;
  DevicesServices services = services_;
  PromptQuestion question;
  question.title = translate("Remove trust?");
  question.message = translate("After trust is removed, " + device->name +
                               " cannot queue transfers or receive automatically to the fixed folder.");
  // The indexes below refer to this list: 0 is Cancel, which is both the default and the cancel
  // choice, and 1 removes the trust. Reordering the buttons means changing the indexes and the
  // test of the answer too.
  question.buttons = {translate("Cancel"), translate("Remove trust")};
  question.defaultButton = 0;
  question.cancelButton = 0;
  question.destructiveButton = 1;
  const auto answer = co_await services.prompts.ask(std::move(question));
  if (answer != 1) co_return;
  try {
    // Trust ends locally before the other device is told, so a failed send does not keep it alive
    // here. Only copies are used after the prompt, so a confirmed removal goes through even if the
    // presenter is gone.
    services.trustedDevices.revoke(instanceId);
    // The coordinator re-sends pending revocations until the other device acknowledges them.
    co_await services.signaling.revokeTrust(instanceId);
  } catch (...) {
    logWarning("Could not remove trust of " + instanceId + ": " + errorText(std::current_exception()));
  }
}

}  // namespace marrobel::screens
