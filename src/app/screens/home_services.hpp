#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::sending {
class TransferSender;
}  // namespace marrobel::sending
namespace marrobel::receiving {
class ReceiveStorageService;
class TransferReceiver;
}  // namespace marrobel::receiving
namespace marrobel::hashing {
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::screens {

// The window's narrow views of the sender, the receiver and the task leftovers: what its operations read and
// call, so that tests can stand in for a live session.
class HomeSender {
 public:
  virtual ~HomeSender() = default;
  virtual std::optional<TransferTask> activeTask() const = 0;
  virtual boost::asio::awaitable<void> startOrResume(TransferTask task) = 0;
  virtual boost::asio::awaitable<void> cancel() = 0;
};

class HomeReceiver {
 public:
  virtual ~HomeReceiver() = default;
  virtual std::optional<TransferTask> activeTask() const = 0;
  // The task identifier of the pending incoming request, or none.
  virtual std::optional<std::string> pendingRequestTaskId() const = 0;
  virtual boost::asio::awaitable<void> rejectPending() = 0;
  virtual boost::asio::awaitable<void> cancel() = 0;
};

class HomeTaskLeftovers {
 public:
  virtual ~HomeTaskLeftovers() = default;
  // Deletes an incoming task's part files, sparing the paths other tasks use.
  virtual boost::asio::awaitable<void> deleteTaskParts(TransferTask task,
                                                       std::vector<TransferTask> allTasks) = 0;
  // Releases an outgoing task's sources except the paths kept.
  virtual boost::asio::awaitable<void> cleanupTaskSources(TransferTask task, std::set<std::string> keep) = 0;
};

std::unique_ptr<HomeSender> makeHomeSender(sending::TransferSender& sender);
std::unique_ptr<HomeReceiver> makeHomeReceiver(receiving::TransferReceiver& receiver);
std::unique_ptr<HomeTaskLeftovers> makeHomeTaskLeftovers(receiving::ReceiveStorageService& storage,
                                                         SourceFileService& sourceFiles);

}  // namespace marrobel::screens
