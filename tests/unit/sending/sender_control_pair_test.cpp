// The receiver's pause, resume and cancel over a real authenticated connection: the receiver double on one
// signaling client of a loopback pair sends task_control and transfer_control messages, the product's sender
// on the other stores what they mean; and the sender's own pause and cancel reach the double.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"
#include "tools/receiver_double.hpp"
#include "unit/sending/fake_send_channel.hpp"
#include "unit/sending/sender_control_test_support.hpp"
#include "unit/sending/sender_pair_support.hpp"
#include "unit/sending/sender_test_support.hpp"

#include "tools/harness_imports.hpp"
namespace marrobel {
using namespace marrobel::harness;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

using Access = TransferSenderControlTestAccess;
using Path = Access::Path;
using Status = TransferTaskStatus;

// The sending device of the pair: the product's sender over a task store in a temporary folder, the receiver
// double on the other client; declared so that the sender and the double are gone before the pair's clients.
class ControlPair {
 public:
  ControlPair() {
    preferences = PreferenceStore::open(dir / "preferences.json");
    store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", pair.clock);
    run(store->load());
    fingerprints = std::make_unique<FileFingerprintService>(*store, sourceFiles, sha256);
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *store, sourceFiles,
                                                     *fingerprints, sha256, pair.sender());
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *store, pair.sender(),
                                              sourceFiles, background, *fingerprints, *responder);
  }
  ControlPair(const ControlPair&) = delete;
  ControlPair& operator=(const ControlPair&) = delete;
  ~ControlPair() {
    sender->dispose();
    store->dispose();
    pair.settle();
    sender.reset();
    responder.reset();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return awaitOnPair(pair, std::move(operation));
  }

  // Offers a task of two files to the double, which confirms the offer and stays silent; the session then
  // goes live on `path`, as once its transport runs.
  [[nodiscard]] bool startLive(Path path) {
    if (!pair.connect()) return false;
    ReceiverScript script;
    script.answer = ReceiverScript::Answer::silent;
    receiver.setDefaultScript(script);
    std::vector<TransferFile> files;
    for (int i = 0; i < 2; ++i) {
      TransferFile file;
      file.id = "pair-control-" + std::to_string(i);
      file.name = "file" + std::to_string(i) + ".bin";
      file.localPath = (dir / file.name).string();
      file.size = 1000;
      file.modifiedAt = 1781600703123 + i;
      files.push_back(std::move(file));
    }
    const TransferTask task = lockedTaskToReceiver(pair, "pair-control", std::move(files));
    run(store->upsert(task));
    run(sender->startOrResume(task));
    if (!pair.runUntil([&] { return TransferSenderTestAccess::receiverClientId(*sender).has_value(); })) {
      return false;
    }
    Access::goLive(*sender, path, std::make_shared<FakeChannel>(), std::make_shared<FakeChannel>());
    run(store->persistTaskState(*sender->activeTask));
    taskId = task.taskId;
    return true;
  }

  Status stored() const { return store->find(taskId)->status; }
  std::optional<std::string> storedError() const { return store->find(taskId)->errorMessage; }

  // What the double sends, over its own client, to the sending device.
  void receiverSends(const std::string& message) {
    if (message.starts_with("receiver_")) {
      run(receiver.client().sendTransferControl(boost::json::object{{"type", message}, {"taskId", taskId}},
                                                LoopbackPair::kSenderId, taskId));
    } else {
      receiver.client().sendTaskControl(message, LoopbackPair::kSenderId, taskId);
    }
  }

  LoopbackPair pair;
  ReceiverDouble receiver{pair.io.get_executor(), pair.receiver(), pair.clock};
  TempDir dir;
  std::shared_ptr<MethodChannelBus> channels = std::make_shared<MethodChannelBus>(pair.io.get_executor());
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles{MethodChannel(channels, "marrobel/source_documents")};
  BackgroundLanTransfer background{pair.io.get_executor()};
  Sha256Service sha256;
  std::unique_ptr<FileFingerprintService> fingerprints;
  std::unique_ptr<SignatureResponder> responder;
  std::unique_ptr<TransferSender> sender;
  std::string taskId;
};

TEST(SenderControlPair, TheReceiversPauseResumeAndCancelReachTheStoredStatus) {
  struct Step {
    std::string message;  // task_control action, or a receiver_* control relayed over signaling
    Status status;        // stored once the sender has handled it
  };
  struct Case {
    std::string name;
    Path path;
    std::vector<Step> steps;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"task_control pause and resume",
       Path::dataChannel,
       {{"pause", Status::paused}, {"resume", Status::transferring}},
       std::nullopt},
      {"task_control cancel",
       Path::dataChannel,
       {{"cancel", Status::incomplete}},
       std::string(sender_text::kCanceledByPeer)},
      {"receiver_paused and receiver_resumed relayed",
       Path::relay,
       {{"receiver_paused", Status::paused}, {"receiver_resumed", Status::waitingConnection}},
       "Reconnecting to resume the background transfer"},
      {"receiver_canceled relayed",
       Path::relay,
       {{"receiver_canceled", Status::incomplete}},
       "The receiver canceled the transfer"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ControlPair device;
    ASSERT_TRUE(device.startLive(row.path));
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.message);
      device.receiverSends(step.message);
      ASSERT_TRUE(device.pair.runUntil([&] { return device.stored() == step.status; }));
      EXPECT_EQ(device.sender->activeTask->status, step.status);
    }
    EXPECT_EQ(device.storedError(), row.error);
  }
}

TEST(SenderControlPair, ThisDevicesPauseAndCancelReachTheReceiver) {
  ControlPair device;
  ASSERT_TRUE(device.startLive(Path::relay));
  const auto told = [&](const std::string& action, const std::string& control) {
    bool actionSeen = false;
    bool controlSeen = false;
    for (const TaskControl& event : device.receiver.eventsOf<TaskControl>()) {
      actionSeen = actionSeen || (event.action == action && event.taskId == device.taskId);
    }
    for (const TransferControl& event : device.receiver.eventsOf<TransferControl>()) {
      controlSeen = controlSeen || (event.controlType == control && event.taskId == device.taskId);
    }
    return actionSeen && controlSeen;
  };
  device.run(device.sender->pause());
  ASSERT_TRUE(device.pair.runUntil([&] { return told("pause", "sender_paused"); }));
  EXPECT_EQ(device.stored(), Status::paused);
  device.run(device.sender->cancel());
  ASSERT_TRUE(device.pair.runUntil([&] { return told("cancel", "sender_canceled"); }));
  EXPECT_EQ(device.stored(), Status::canceled);
  // Every message came from the sending device, over its authenticated connection.
  for (const TaskControl& event : device.receiver.eventsOf<TaskControl>()) {
    EXPECT_EQ(event.fromClientId, LoopbackPair::kSenderId);
  }
}

}  // namespace
}  // namespace marrobel::testing
