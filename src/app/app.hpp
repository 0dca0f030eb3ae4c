#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "app/imports.hpp"

namespace marrobel::platform {
class AppPaths;
class BackgroundLanTransfer;
class MethodChannelBus;
class PreferenceStore;
class SecureStorage;
}  // namespace marrobel::platform

namespace marrobel::hashing {
class FileFingerprintService;
class Sha256Service;
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::services {
class DeferredTransferCoordinator;
class FilePreparationService;
}  // namespace marrobel::services

namespace marrobel::sending {
class SignatureResponder;
class TransferDiagnosticsLog;
class TransferSender;
}  // namespace marrobel::sending
namespace marrobel::receiving {
class ReceiveStorageService;
class TransferReceiver;
}  // namespace marrobel::receiving

namespace marrobel::signaling {
class HotspotService;
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::app {

// The library's version text, shown by the host.
const char* marrobelVersion();

// A new instance identifier: the time in microseconds since the epoch and a secure random number below 2^32,
// each in lower-case base 36, joined by a hyphen.
std::string newSenderId(SystemTime now);

// Life-cycle states the host reports; only `resumed` (back in the foreground) changes anything.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// Every service of one run, created once by start-up and disposed by the root.
struct AppServices {
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<SecureStorage> secureStorage;
  std::shared_ptr<TaskRepository> taskStore;
  std::shared_ptr<SignalingClient> signaling;
  std::shared_ptr<TrustedDeviceRepository> trustedDevices;
  std::shared_ptr<HotspotService> hotspot;
  std::shared_ptr<Sha256Service> sha256;
  std::shared_ptr<SourceFileService> sourceFiles;
  std::shared_ptr<BackgroundLanTransfer> background;
  std::shared_ptr<ReceiveStorageService> receiveStorage;
  std::shared_ptr<FileFingerprintService> fingerprints;
  std::shared_ptr<SignatureResponder> signatureResponder;
  std::shared_ptr<TransferDiagnosticsLog> diagnostics;  // outlives the sender, which writes to it
  std::shared_ptr<TransferSender> sender;
  std::shared_ptr<TransferReceiver> receiver;
  std::shared_ptr<FilePreparationService> filePreparation;
  std::shared_ptr<DeferredTransferCoordinator> coordinator;
  Subscription backgroundEvents;
  // Names and platforms of trusted devices come from their signed hellos only.
  Subscription authenticatedPeers;
};

// The root: holds every service for the whole run, reacts to the application coming back to the foreground
// and disposes the services in order. Lives on the core loop.
class MarrobelApp {
 public:
  MarrobelApp(boost::asio::any_io_executor executor, AppServices services);
  ~MarrobelApp();
  MarrobelApp(const MarrobelApp&) = delete;
  MarrobelApp& operator=(const MarrobelApp&) = delete;

  AppServices& services() { return services_; }

  // After the window's first frame: deletes part files of canceled incoming tasks, without waiting.
  void afterFirstFrame();
  // The last start-up step: reconciles background transfers once, then brings the network side up unless
  // the root has been disposed meanwhile. Safe to run after the root is gone: it holds what it uses.
  boost::asio::awaitable<void> bringNetworkUp();
  void didChangeAppLifecycleState(AppLifecycleState state);
  // Disposes the services in order; the task store drains its queued writes before it closes, and the
  // preferences written behind are flushed.
  boost::asio::awaitable<void> dispose();

 private:
  boost::asio::any_io_executor executor_;
  AppServices services_;
  bool disposed_ = false;
  // Expires at dispose: work started by the root checks it, not the root, after a wait.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

// Runs the background-transfer reconciliation: each step guarded on its own, failures logged.
boost::asio::awaitable<void> reconcileNativeEvents(TransferSender& sender, TransferReceiver& receiver,
                                                   BackgroundLanTransfer& background);

// Start-up up to the user interface: opens the preferences and the task store, settles the instance
// identifier, the identity and the device name, and creates every service in order. Throws when a step fails;
// the host then reports the failure and exits before any window opens.
boost::asio::awaitable<std::unique_ptr<MarrobelApp>> startMarrobel(
    boost::asio::any_io_executor executor, Clock& clock, const AppPaths& paths,
    std::shared_ptr<MethodChannelBus> channels);

}  // namespace marrobel::app
