/*
 * Adapts the concrete sender, receiver, storage and source-file services to the narrow interfaces
 * that the window's operations use. A make function wraps references to the services in an adapter
 * and returns it as the interface, so callers depend on no service type. The adapters keep no
 * state of their own: a query reads the service's current fields, and an operation awaits the
 * service's coroutine, so its exceptions reach the caller. The services must outlive the adapters.
 */
#include "app/screens/home_services.hpp"

#include "app/services/hashing/source_file_service.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/transfer_sender.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

class SenderAdapter final : public HomeSender {
 public:
  explicit SenderAdapter(sending::TransferSender& sender) : sender_(sender) {}
  std::optional<TransferTask> activeTask() const override { return sender_.activeTask; }
  // The body starts only when the awaitable is awaited, and it then reads sender_ through this
  // adapter, so the adapter must still exist at that point. The task is taken by value so that it
  // lives in the coroutine's frame.
  boost::asio::awaitable<void> startOrResume(TransferTask task) override {
    co_await sender_.startOrResume(std::move(task));
  }
  boost::asio::awaitable<void> cancel() override { co_await sender_.cancel(); }

 private:
  sending::TransferSender& sender_;
};

class ReceiverAdapter final : public HomeReceiver {
 public:
  explicit ReceiverAdapter(receiving::TransferReceiver& receiver) : receiver_(receiver) {}
  std::optional<TransferTask> activeTask() const override { return receiver_.activeTask; }
  std::optional<std::string> pendingRequestTaskId() const override {
    // With no pending request there is no task to read, so this test must come before the
    // dereference below.
    if (!receiver_.pendingRequest) return std::nullopt;
    return receiver_.pendingRequest->task.taskId;
  }
  boost::asio::awaitable<void> rejectPending() override { co_await receiver_.rejectPending(); }
  boost::asio::awaitable<void> cancel() override { co_await receiver_.cancel(); }

 private:
  receiving::TransferReceiver& receiver_;
};

class LeftoversAdapter final : public HomeTaskLeftovers {
 public:
  LeftoversAdapter(receiving::ReceiveStorageService& storage, SourceFileService& sourceFiles)
      : storage_(storage), sourceFiles_(sourceFiles) {}
  // Both arguments are owned by the coroutine's frame and moved on, so the caller's list may
  // change or go away while the deletion waits.
  boost::asio::awaitable<void> deleteTaskParts(TransferTask task,
                                               std::vector<TransferTask> allTasks) override {
    co_await storage_.deleteTaskParts(std::move(task), std::move(allTasks));
  }
  boost::asio::awaitable<void> cleanupTaskSources(TransferTask task, std::set<std::string> keep) override {
    co_await sourceFiles_.cleanupTaskSources(std::move(task), std::move(keep));
  }

 private:
  receiving::ReceiveStorageService& storage_;
  SourceFileService& sourceFiles_;
};

}  // namespace

std::unique_ptr<HomeSender> makeHomeSender(sending::TransferSender& sender) {
  return std::make_unique<SenderAdapter>(sender);
}

std::unique_ptr<HomeReceiver> makeHomeReceiver(receiving::TransferReceiver& receiver) {
  return std::make_unique<ReceiverAdapter>(receiver);
}

std::unique_ptr<HomeTaskLeftovers> makeHomeTaskLeftovers(receiving::ReceiveStorageService& storage,
                                                         SourceFileService& sourceFiles) {
  return std::make_unique<LeftoversAdapter>(storage, sourceFiles);
}

}  // namespace marrobel::screens
