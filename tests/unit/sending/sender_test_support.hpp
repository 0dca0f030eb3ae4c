#pragma once

// A sender over a real task store in a temporary folder, a recording messenger and the manual clock, with
// builders for the receiver's events.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/database.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"
#include "core_runner.hpp"
#include "recording_messenger.hpp"
#include "temp_dir.hpp"
#include "unit/sending/webrtc_drain.hpp"

#include "app/services/sending/imports.hpp"
namespace marrobel {
using namespace marrobel::sending;
}  // namespace marrobel

namespace marrobel::sending {

// The sender's private members, for the tests.
class TransferSenderTestAccess {
 public:
  static boost::asio::awaitable<void> applyReceiverPlan(TransferSender& sender, ReceiverTransferPlan plan) {
    co_await sender.applyReceiverPlan(plan);
  }
  static boost::asio::awaitable<void> handlePlanUpdate(TransferSender& sender, TransferPlanUpdate update) {
    co_await sender.handlePlanUpdate(update);
  }
  static boost::asio::awaitable<void> waitUntilFilePrepared(TransferSender& sender, std::int64_t index) {
    return sender.waitUntilFilePrepared(index);
  }
  static std::string_view chosenTransport(const TransferSender& sender) { return sender.chosenTransport; }
  static bool sendLoopRunning(const TransferSender& sender) { return sender.sendLoop.has_value(); }
  static const std::optional<std::string>& receiverClientId(const TransferSender& sender) {
    return sender.receiverClientId;
  }
  static void setPausedLocally(TransferSender& sender, bool paused) { sender.pausedLocally = paused; }
  static bool sessionClosed(const TransferSender& sender) { return sender.sessionClosed; }
  // The direct-TCP members (transfer_sender_tcp_test.cpp).
  struct Tcp;
};

}  // namespace marrobel::sending

namespace marrobel::testing {

using namespace std::chrono_literals;

inline constexpr const char* kReceiver = "instance-b";
inline constexpr const char* kReceiverDeviceKey = "device-key-b";
inline constexpr const char* kReceiverIdentityKey = "identity-key-b";

// The origin of a message from the task's receiver, as its connection proved it.
inline PeerEventOrigin receiverOrigin() {
  return PeerEventOrigin{kReceiver, kReceiverDeviceKey, kReceiverIdentityKey};
}

template <typename Event>
Event fromReceiver(Event event) {
  static_cast<PeerEventOrigin&>(event) = receiverOrigin();
  return event;
}

inline TransferFile senderFile(const std::string& taskId, int index, std::int64_t size = 1000) {
  TransferFile file;
  file.id = taskId + "-" + std::to_string(index);
  file.name = "file" + std::to_string(index) + ".bin";
  file.localPath = "/data/" + file.name;
  file.size = size;
  file.modifiedAt = 1700000000000 + index;
  return file;
}

// A stored outgoing task to the receiver above, its manifest locked.
inline TransferTask senderTask(const std::string& taskId, int fileCount,
                               TransferDeliveryMode mode = TransferDeliveryMode::immediate) {
  TransferTask task;
  task.taskId = taskId;
  task.createdAt = fromEpochMillis(1700000000000);
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = kReceiver;
  task.destinationName = "Laptop B";
  task.destinationDeviceKey = kReceiverDeviceKey;
  task.destinationIdentityPublicKey = kReceiverIdentityKey;
  task.status = TransferTaskStatus::waitingConnection;
  task.deliveryMode = mode;
  std::vector<TransferFile> files;
  for (int i = 0; i < fileCount; ++i) files.push_back(senderFile(taskId, i));
  task.files = makeTransferFileList(std::move(files));
  return TransferManifest::lock(task, task.createdAt);
}

// A plan of the window [start, end) of `task` that marks nothing (every file needed from its start).
inline ReceiverTransferPlan emptyPlan(const TransferTask& task, std::int64_t start, std::int64_t end) {
  ReceiverTransferPlan plan;
  plan.manifestDigest = task.manifestDigest;
  plan.fileCount = static_cast<std::int64_t>(task.fileList().size());
  plan.completedBitmap = TransferBitmap(plan.fileCount);
  plan.deduplicatedBitmap = TransferBitmap(plan.fileCount);
  plan.receivedBitmap = TransferBitmap(plan.fileCount);
  plan.rangeStart = start;
  plan.preparedThrough = end;
  return plan;
}

inline TransferResponse acceptance(const std::string& taskId, boost::json::value plan) {
  TransferResponse response = fromReceiver(TransferResponse{});
  response.taskId = taskId;
  response.accepted = true;
  response.plan = std::move(plan);
  return response;
}

inline TransferResponse refusal(const std::string& taskId, std::optional<std::string> reason) {
  TransferResponse response = fromReceiver(TransferResponse{});
  response.taskId = taskId;
  response.reason = std::move(reason);
  return response;
}

inline TransferRequestDelivered delivered(const std::string& taskId) {
  TransferRequestDelivered event = fromReceiver(TransferRequestDelivered{});
  event.taskId = taskId;
  return event;
}

inline TransferPlanUpdate planUpdate(const std::string& taskId, boost::json::value plan) {
  TransferPlanUpdate event = fromReceiver(TransferPlanUpdate{});
  event.taskId = taskId;
  event.plan = std::move(plan);
  return event;
}

inline SignatureRequest signatureRequest(const std::string& taskId) {
  SignatureRequest event = fromReceiver(SignatureRequest{});
  event.taskId = taskId;
  event.requestId = "request-1";
  event.kind = "sample_fingerprint";
  event.items = boost::json::array{};
  return event;
}

// Everything one sender needs; a test makes one per case where a table needs fresh state.
class SenderHarness {
 public:
  SenderHarness()
      : clock(core),
        channels(std::make_shared<MethodChannelBus>(core.get_executor())),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(core.get_executor()),
        messenger(core.get_executor()) {
    preferences = PreferenceStore::open(dir / "preferences.json");
    store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", clock);
    await(store->load());
    fingerprints = std::make_unique<FileFingerprintService>(*store, sourceFiles, sha256);
    responder = std::make_unique<SignatureResponder>(core.get_executor(), clock, *store, sourceFiles,
                                                     *fingerprints, sha256, messenger);
    sender = std::make_unique<TransferSender>(core.get_executor(), clock, *store, messenger, sourceFiles,
                                              background, *fingerprints, *responder);
    sender->setDataChannelAddresses({"127.0.0.1"});
    notifications = sender->addListener([this] { ++notified; });
  }
  SenderHarness(const SenderHarness&) = delete;
  SenderHarness& operator=(const SenderHarness&) = delete;
  ~SenderHarness() {
    sender->dispose();
    drainWebRtcWork(core);
    store->dispose();
    core.restart();
    core.poll();
  }

  // Runs the loop until `operation` has ended (other coroutines of the test may still wait) and returns its
  // result or rethrows its error.
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    auto outcome = start(core, std::move(operation));
    if (!runUntil(core, [&] { return outcome->done; })) throw std::runtime_error("the operation did not end");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }
  // Stores the task as the selection left it and starts it.
  void storeAndStart(const TransferTask& task) {
    await(store->upsert(task));
    await(sender->startOrResume(task));
  }
  // Delivers the event as the signaling client would and waits until the sender has handled it.
  template <typename Event>
  void emit(Event event) {
    messenger.emit(PeerEvent(std::move(event)));
    await(sender->eventsHandled());
  }
  // Moves time on and waits for the store writes that the timers started: the store runs its statements in
  // order, so one more statement ends after them.
  void advance(Duration duration) {
    clock.advance(duration);
    await(store->database().query("SELECT 1", {}));
    await(sender->eventsHandled());
  }
  TransferTask stored(const std::string& taskId) const {
    auto task = store->find(taskId);
    if (!task) throw std::runtime_error("task not stored: " + taskId);
    return *task;
  }
  std::size_t offers() const { return messenger.sentOf("transfer_offer").size(); }

  TempDir dir;
  boost::asio::io_context core;
  ManualClock clock;
  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  Sha256Service sha256;
  std::unique_ptr<FileFingerprintService> fingerprints;
  std::unique_ptr<SignatureResponder> responder;
  RecordingMessenger messenger;
  std::unique_ptr<TransferSender> sender;
  ListenerHandle notifications;
  int notified = 0;
};

class SenderTest : public ::testing::Test, public SenderHarness {};

}  // namespace marrobel::testing
