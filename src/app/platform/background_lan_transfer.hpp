#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "app/utils/async.hpp"

namespace marrobel::platform {

// One download-progress report of a platform background session.
struct BackgroundDownloadProgress {
  std::int64_t fileIndex = 0;
  std::vector<std::int64_t> packedFileIndices;
  std::int64_t receivedBytes = 0;
  std::string taskId;
};

// The platform background-transfer service. Desktop Linux has no background transfer sessions, so nothing
// ever feeds its two streams and its operations complete at once without effect; the interface stays so that
// start-up, the sender and the receiver are wired the same way on every platform. Lives on the core loop.
class BackgroundLanTransfer {
 public:
  // "The platform holds background-transfer events to reconcile."
  struct Event {};

  explicit BackgroundLanTransfer(boost::asio::any_io_executor executor)
      : eventsAvailable_(executor), downloadProgress_(executor) {}

  Broadcast<Event>& eventsAvailable() { return eventsAvailable_; }
  Broadcast<BackgroundDownloadProgress>& downloadProgress() { return downloadProgress_; }

  // Cancels the platform's background transfers of a task: there are none here.
  boost::asio::awaitable<void> cancelTask(std::string taskId) {
    (void)taskId;
    co_return;
  }
  // Tells the platform that its pending background-session events were handled: nothing to tell here.
  boost::asio::awaitable<void> completeBackgroundEvents() { co_return; }

  // Closes both streams: listeners waiting in done() resume. Later calls do nothing.
  void dispose() {
    if (closed_.isCompleted()) return;
    closed_.complete();
  }
  bool isDisposed() const { return closed_.isCompleted(); }
  // Completes once the streams are closed (at once after dispose()).
  boost::asio::awaitable<void> done() const { return closed_.wait(); }

 private:
  Broadcast<Event> eventsAvailable_;
  Broadcast<BackgroundDownloadProgress> downloadProgress_;
  Completer<void> closed_;
};

}  // namespace marrobel::platform
