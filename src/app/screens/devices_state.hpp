#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/l10n/locale.hpp"
#include "app/models/receiver_instance.hpp"
#include "app/models/trusted_device.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling
namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::screens {

class UiPrompts;
class WindowPages;

// The three sections of the Devices view, in the orders of the signaling client and the store.
struct DeviceSections {
  std::vector<ReceiverInstance> nearby;
  std::vector<TrustedDevice> trustedOnline;
  std::vector<TrustedDevice> offline;
};

DeviceSections deriveDeviceSections(const std::vector<ReceiverInstance>& peers,
                                    const TrustedDeviceRepository& trusted);

// One row, ready to draw. Names, platforms and folder names come from peers or the disk: the view shows
// them as plain text.
struct DeviceRowView {
  std::string instanceId;
  std::string name;
  bool phone = false;
  bool online = false;
  // "<platform> · Same local network" or "<platform> · Online/Offline", translated around the platform.
  std::string subtitle;
  // Trusted rows only.
  std::string detailLine;
  std::string folderLine;
  std::string folderButton;
  bool operator==(const DeviceRowView&) const = default;
};

struct DeviceSectionView {
  std::string title;
  std::string count;
  std::string emptyText;
  std::vector<DeviceRowView> rows;
};

struct DevicesViewModel {
  DeviceSectionView nearby;
  DeviceSectionView trusted;
  DeviceSectionView offline;
};

struct DevicesServices {
  TrustedDeviceRepository& trustedDevices;
  SignalingClient& signaling;
  UiPrompts& prompts;
  WindowPages& pages;
};

// The Devices view's state on the core loop: it derives the three sections at most once per `kMinInterval`
// on changes of the trusted-device store and the signaling client, and runs the view's operations.
class DevicesPresenter {
 public:
  using Publish = std::function<void(std::shared_ptr<const DevicesViewModel>)>;
  static constexpr std::chrono::milliseconds kMinInterval{100};

  DevicesPresenter(Clock& clock, DisplayContext display, DevicesServices services, Publish publish);
  ~DevicesPresenter();
  DevicesPresenter(const DevicesPresenter&) = delete;
  DevicesPresenter& operator=(const DevicesPresenter&) = delete;

  std::shared_ptr<const DevicesViewModel> build() const;
  void dispose();

  // ---- User actions. Failures of the store or of sending are logged.
  void searchAgain();
  boost::asio::awaitable<void> requestTrust(std::string instanceId);
  boost::asio::awaitable<void> changeFolder(std::string instanceId);
  boost::asio::awaitable<void> revoke(std::string instanceId);

 private:
  std::string translate(std::string_view text) const;
  DeviceRowView trustedRow(const TrustedDevice& device, bool online) const;
  void scheduleUpdate();

  Clock& clock_;
  DisplayContext display_;
  DevicesServices services_;
  Publish publish_;
  ListenerHandle storeListener_;
  ListenerHandle signalingListener_;
  TimerHandle pending_;
  SteadyTime lastPublished_{};
  bool disposed_ = false;
  std::shared_ptr<DevicesPresenter*> alive_ = std::make_shared<DevicesPresenter*>(this);
};

}  // namespace marrobel::screens
