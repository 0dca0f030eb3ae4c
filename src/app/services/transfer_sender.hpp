#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/utils/async.hpp"

namespace marrobel {

class BackgroundLanTransfer;
class FileFingerprintService;
class TaskRepository;
class SignalingClient;
class SourceFileService;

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

}  // namespace marrobel
