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
}  // namespace marrobel::platform

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::services {

// The sending service; one outgoing session at a time.
class TransferSender {
 public:
  TransferSender(BackgroundLanTransfer& background, FileFingerprintService& fingerprints,
                 TaskRepository& store, SignalingClient& signaling, SourceFileService& sourceFiles);
  TransferSender(const TransferSender&) = delete;
  TransferSender& operator=(const TransferSender&) = delete;

  // Reconciles platform background uploads; there are none on this platform.
  boost::asio::awaitable<void> reconcileBackgroundTransfers() { co_return; }
  ChangeNotifier& changes() { return changes_; }
  void dispose();

 private:
  ChangeNotifier changes_;
  bool disposed_ = false;
};

}  // namespace marrobel::services
