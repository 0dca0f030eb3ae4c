#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/utils/async.hpp"

#include "app/services/imports.hpp"

namespace marrobel::hashing {
class FileFingerprintService;
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::platform {
class BackgroundLanTransfer;
class PreferenceStore;
}  // namespace marrobel::platform

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::receiving {
class ReceiveStorageService;
}  // namespace marrobel::receiving

namespace marrobel::services {

// The receiving service; one incoming request and one active receive task at a time.
class TransferReceiver {
 public:
  TransferReceiver(BackgroundLanTransfer& background, FileFingerprintService& fingerprints,
                   PreferenceStore& preferences, TaskRepository& store, SignalingClient& signaling,
                   SourceFileService& sourceFiles, ReceiveStorageService& receiveStorage,
                   TrustedDeviceRepository& trustedDevices);
  TransferReceiver(const TransferReceiver&) = delete;
  TransferReceiver& operator=(const TransferReceiver&) = delete;

  // Reconciles platform background downloads; there are none on this platform.
  boost::asio::awaitable<void> reconcileBackgroundTransfers() { co_return; }
  ChangeNotifier& changes() { return changes_; }
  void dispose();

 private:
  ChangeNotifier changes_;
  bool disposed_ = false;
};

}  // namespace marrobel::services
