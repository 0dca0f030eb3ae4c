/*
 * Drives a real TransferReceiver in tests without a second device. Builders make peer identities
 * and events, the fixture emits them through the recording messenger and polls one io_context on
 * the test's own thread until the receiver goes quiet, and tests then look at sent messages,
 * stored tasks and files. Accessor classes forward to receiver steps and fields that a test calls
 * or presets directly. The awaitables they return have to be run on the loop, for instance through
 * `call`, which settles before it hands back the result. Receiver time follows a manual clock,
 * while the waiting loops measure their own deadlines in real time.
 */
#pragma once

// The receiver on one core loop with a recording messenger: tests emit the sender's events into the
// receiver's stream and read what the receiver sent back.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_part_writer.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/utils/bytes.hpp"
#include "recording_messenger.hpp"
#include "unit/receiving/receiving_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving {

// Reaches the receiver's own steps where a test shows one behaviour of them.
class TransferReceiverTestAccess {
 public:
  // Hands on the receiver's awaitable without a coroutine of its own. The receiver is passed by
  // reference, so it has to stay alive until the awaited step has ended.
  static boost::asio::awaitable<void> updateStatus(TransferReceiver& receiver, TransferTaskStatus status) {
    return receiver.updateStatus(status);
  }
  static void handleReceiveError(TransferReceiver& receiver, std::exception_ptr failure) {
    receiver.handleReceiveError(failure);
  }
  static boost::asio::awaitable<void> enqueueOnChain(TransferReceiver& receiver,
                                                     std::function<boost::asio::awaitable<void>()> step) {
    return receiver.enqueueOnChain(std::move(step));
  }
  static boost::asio::awaitable<void> closePeer(TransferReceiver& receiver) {
    return receiver.closePeer(true);
  }
  static std::int64_t preparedThrough(const TransferReceiver& receiver) { return receiver.preparedThrough_; }
  static bool signalingControl(const TransferReceiver& receiver) { return receiver.signalingControl_; }

  // planning
  // A planned window applied to the task it was planned on.
  struct ReceivePlan {
    TransferTask task;
    ReceiverTransferPlan plan;
  };
  using Verdicts = std::map<std::int64_t, TransferReceiver::FinishedReceiveValidation>;
  // Plans and then applies the plan to the same task, so it has to await here instead of returning
  // the receiver's awaitable. `task` is taken by value and lives in this coroutine's frame across
  // the suspension.
  static boost::asio::awaitable<ReceivePlan> prepareDestination(
      TransferReceiver& receiver, TransferTask task, std::int64_t windowEnd,
      std::optional<std::string> previousSaveDirectory, std::int64_t windowStart = 0) {
    TransferReceiver::ReceivePlan planned = co_await receiver.prepareDestination(
        task, windowEnd, {}, nullptr, nullptr, std::move(previousSaveDirectory), windowStart);
    // Braced initialisation evaluates from left to right, so `applyTo` reads the complete plan
    // before `planned.plan` is moved out. Swapping the two members would make it work on a
    // moved-from plan.
    co_return ReceivePlan{planned.applyTo(task, receiver.now()), std::move(planned.plan)};
  }
  static boost::asio::awaitable<ReceivePlan> prepareResumeDestination(TransferReceiver& receiver,
                                                                      TransferTask task,
                                                                      std::int64_t windowEnd,
                                                                      std::int64_t windowStart = 0) {
    // The task's current save directory is copied out and passed as the previous one, where
    // prepareDestination leaves that choice to the caller.
    std::optional<std::string> previous = task.saveDirectory;
    TransferReceiver::ReceivePlan planned =
        co_await receiver.prepareResumeDestination(task, windowEnd, std::move(previous), windowStart);
    co_return ReceivePlan{planned.applyTo(task, receiver.now()), std::move(planned.plan)};
  }
  static boost::asio::awaitable<Verdicts> validateFinishedReceiveFiles(TransferReceiver& receiver,
                                                                       std::vector<TransferFile> files,
                                                                       std::vector<std::int64_t> indices) {
    return receiver.validateFinishedReceiveFiles(std::move(files), std::move(indices));
  }
  static boost::asio::awaitable<void> giveFirstReceivePriority(TransferReceiver& receiver,
                                                               std::string taskId) {
    return receiver.giveFirstReceivePriority(std::move(taskId));
  }
  // Returns a reference into the receiver, not a snapshot: it shows later changes and dangles once
  // the receiver is destroyed.
  static const std::map<std::int64_t, ReceiverTransferPlan>& windowPlans(const TransferReceiver& receiver) {
    return receiver.windowPlans_;
  }
  // Keeps "no offset recorded" (nullopt) apart from a recorded offset of 0.
  static std::optional<std::int64_t> writtenOffset(const TransferReceiver& receiver,
                                                   const std::string& fileId) {
    auto found = receiver.writtenOffsets_.find(fileId);
    if (found == receiver.writtenOffsets_.end()) return std::nullopt;
    return found->second;
  }
  // Writes the field alone. No window is planned and `windowPlans_` stays as it was, so a test can
  // place the boundary wherever it needs it.
  static void setPreparedThrough(TransferReceiver& receiver, std::int64_t value) {
    receiver.preparedThrough_ = value;
  }
  static void setBackgroundOffer(TransferReceiver& receiver, bool on) {
    if (on) {
      // A default-constructed offer is enough for code that only asks whether an offer exists; no
      // field of it is filled in here.
      receiver.backgroundOffer_ = BackgroundHttpOffer{};
    } else {
      receiver.backgroundOffer_.reset();
    }
  }
};

namespace testing {

using marrobel::testing::RecordingMessenger;

// A device with an identity of its own, as the receiver sees it on a connection.
struct TestPeer {
  std::string instanceId;
  std::string deviceKey;
  std::string identityPublicKey;

  // Deterministic: the 32-byte seed repeats `seedByte`, so the same byte gives the same keys on
  // each run. Peers meant to be different devices need different bytes, since another `instanceId`
  // alone leaves the keys equal.
  static TestPeer make(std::string instanceId, std::uint8_t seedByte) {
    Bytes seed(32, seedByte);
    auto identity = DeviceIdentityService::fromSeed(seed);
    return {std::move(instanceId), DeviceIdentityService::keyIdForPublicKey(identity.publicKey()),
            identity.publicKey()};
  }
  PeerEventOrigin origin() const { return {instanceId, deviceKey, identityPublicKey}; }
};

// Has the length of a SHA-256 in hex but is not computed from any content: 'a' gives 64 times "a".
// Tests can compare against it later without keeping the header.
inline std::string hexDigest(char c) {
  return std::string(64, c);
}

// The manifest header of an offer: `count` files of 10 bytes, optional relative paths.
inline boost::json::object manifestHeader(const std::string& taskId, const std::string& digest, int count,
                                          const std::vector<std::optional<std::string>>& relativePaths = {}) {
  // Identifiers and names follow the index, so a count of 3 gives f0 to f2 and file0.txt to
  // file2.txt, 30 bytes in total. A body sent for one of these files has to be 10 bytes long to
  // match.
  boost::json::array files;
  for (int i = 0; i < count; ++i) {
    TransferFile file;
    file.id = "f" + std::to_string(i);
    file.name = "file" + std::to_string(i) + ".txt";
    file.size = 10;
    // `relativePaths` may be shorter than `count`: with three files and one path, only f0 gets a
    // relative path and the others keep none.
    if (static_cast<std::size_t>(i) < relativePaths.size()) file.relativePath = relativePaths[i];
    files.push_back(file.toManifestJson());
  }
  return boost::json::object{{"taskId", taskId},
                             {"manifestDigest", digest},
                             {"fileCount", count},
                             {"createdAt", "2026-01-01T00:00:00.000Z"},
                             {"files", std::move(files)}};
}

inline TransferRequest transferRequest(const TestPeer& peer, boost::json::object header,
                                       std::string platform = "Linux") {
  TransferRequest request;
  // Assigns just the origin base of the request, which ties it to the peer's instance and keys and
  // leaves the request's own fields untouched.
  static_cast<PeerEventOrigin&>(request) = peer.origin();
  request.senderName = "Sender";
  request.senderPlatform = std::move(platform);
  request.task = std::move(header);
  return request;
}

// Stamps any event derived from PeerEventOrigin with the peer's identity, replacing an origin set
// before. An event without that base does not compile.
template <typename Event>
Event fromPeer(const TestPeer& peer, Event event) {
  static_cast<PeerEventOrigin&>(event) = peer.origin();
  return event;
}

inline TaskControl taskControl(const TestPeer& peer, std::string taskId, std::string action) {
  TaskControl control;
  control.taskId = std::move(taskId);
  control.action = std::move(action);
  return fromPeer(peer, std::move(control));
}

inline TransferControl transferControl(const TestPeer& peer, std::string taskId,
                                       boost::json::object control) {
  TransferControl event;
  event.taskId = std::move(taskId);
  // Read before `control` is moved on the next line. A control without "type" gives an empty
  // string, while a "type" that is not a string makes `as_string` throw.
  event.controlType = control.contains("type") ? std::string(control.at("type").as_string()) : "";
  event.control = std::move(control);
  return fromPeer(peer, std::move(event));
}

// One receiving device: the real receiver over a task store, receive storage and trusted-device store in a
// temporary folder, with a recording messenger in place of the signaling client.
class ReceiverFixture : public ReceivingFixture {
 public:
  // The messenger starts without a port, so a test that needs one sets it before it emits the
  // offer. Members are already initialised when this body runs, so the receiver can take
  // references to them.
  ReceiverFixture() {
    messenger.port.reset();
    makeReceiver();
  }
  // The order matters. The listener goes first so that teardown no longer counts as notifications,
  // then `dispose` ends the receiver's work, and `settle` lets pending handlers finish while the
  // receiver still exists. The null check covers a test that destroyed it.
  ~ReceiverFixture() {
    changes.cancel();
    if (receiver) receiver->dispose();
    settle();
    receiver.reset();
  }

  // A receiver over this device's services, in place of the current one (a test that destroyed it).
  void makeReceiver() {
    // The services belong to the fixture and are reused, so a new receiver finds the tasks and
    // trusted devices the previous one stored. If an old receiver is still held, it is destroyed
    // only after the new one is built.
    receiver = std::make_unique<TransferReceiver>(io.get_executor(), clock, background, fingerprints,
                                                  *preferences, *store, messenger, sources, storage, trusted);
    receiver->tcpBindAddress = "127.0.0.1";
    // The unreachable `co_return` makes this lambda a coroutine, so the error appears when the
    // awaitable is awaited and not at the call itself. `peersMade` therefore counts attempts,
    // though no connection comes of them.
    receiver->peerFactory = [this]() -> boost::asio::awaitable<std::shared_ptr<PeerConnection>> {
      ++peersMade;
      throw StateError("no peer connections in this test");
      co_return nullptr;
    };
    changes = receiver->addListener([this] { ++notifications; });
  }

  // Runs the loop until no handler of the receiver runs and nothing is ready for a few turns (the store and
  // the file workers answer from their own threads).
  void settle() {
    // Real time, since the manual clock stands still here and could never end the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int quiet = 0;
    while (quiet < 20) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the receiver did not settle");
      // `poll` stops the context when it runs out of work, and later polls would return 0 at once
      // without this restart.
      io.restart();
      const std::size_t ran = io.poll();
      // A turn is quiet only if nothing ran and no handler is still in progress. One busy turn
      // after 19 quiet ones starts the count again, and a handler that never ends leads to the
      // exception above. Without a receiver, only the loop counts.
      if (ran == 0 && (!receiver || receiver->runningHandlers() == 0)) {
        ++quiet;
      } else {
        quiet = 0;
      }
      // Gives the store and worker threads time to post their results; twenty quiet turns
      // therefore take at least 20 ms.
      if (ran == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs the loop in real time until `done` holds, then settles.
  void waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // `done` is checked between polls, and one poll may run many handlers, so it should test
    // something that stays true, not a passing state.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the condition did not come true");
      io.restart();
      if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    settle();
  }

  void emit(PeerEvent event) {
    // Settling after the emit means that the receiver's reaction can be checked as soon as this
    // returns.
    messenger.emit(std::move(event));
    settle();
  }

  template <typename T>
  T call(boost::asio::awaitable<T> operation) {
    // Starts the operation on the loop and polls until it has ended, turning a coroutine into a
    // blocking call for the test body.
    auto outcome = marrobel::testing::start(io, std::move(operation));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome->done) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the call did not end");
      io.restart();
      if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    settle();
    // Rethrown only after settling, so a test that expects the failure also finds the receiver at
    // rest.
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Moves the manual clock and lets what it woke run.
  void advance(Duration duration) {
    clock.advance(duration);
    settle();
  }

  // The transfer_response messages sent, in order.
  std::vector<boost::json::object> responses() const {
    std::vector<boost::json::object> out;
    for (const auto& sent : messenger.sentOf("transfer_response")) out.push_back(sent.message);
    return out;
  }

  // Reads the task store and not `activeTask`, so it shows what was persisted.
  std::optional<TransferTask> stored(const std::string& taskId) const { return store->find(taskId); }

  // Offers `count` files and accepts them into a fresh folder; the active task is then connecting (no address
  // is known for the sender) or transferring.
  void offerAndAccept(const TestPeer& peer, const std::string& taskId, int count = 3,
                      std::string platform = "Linux") {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    emit(transferRequest(peer, manifestHeader(taskId, hexDigest('a'), count), std::move(platform)));
    ASSERT_TRUE(receiver->pendingRequest.has_value());
    call(receiver->acceptPending((dir / "inbox").string()));
    ASSERT_TRUE(receiver->activeTask.has_value());
  }

  // Declaration order is significant: `trusted` refers to `*preferences`, and the receiver comes
  // after the services it uses, so it is destroyed before them.
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "trusted.json");
  TrustedDeviceRepository trusted{*preferences};
  BackgroundLanTransfer background{io.get_executor()};
  RecordingMessenger messenger{io.get_executor()};
  std::unique_ptr<TransferReceiver> receiver;
  ListenerHandle changes;
  int notifications = 0;
  int peersMade = 0;
};

}  // namespace testing
// write path
// Reaches the shared write path, completion and direct-TCP record bodies of the receiver.
class TransferReceiverWriteAccess {
 public:
  // Awaits instead of returning the inner awaitable: `bytes` is not moved on, and this coroutine's
  // frame keeps the buffer alive until the step has ended.
  static boost::asio::awaitable<void> payload(TransferReceiver& receiver, std::int64_t index,
                                              std::int64_t offset, Bytes bytes) {
    co_await receiver.processFilePayload(index, offset, bytes);
  }
  static boost::asio::awaitable<void> batchFrame(TransferReceiver& receiver, Bytes frame,
                                                 bool sendAcknowledgement = true) {
    co_await receiver.processSmallFileBatchFrame(frame, sendAcknowledgement);
  }
  static boost::asio::awaitable<void> completeFromSender(TransferReceiver& receiver, std::int64_t index,
                                                         std::string fileId,
                                                         std::optional<std::string> sha256) {
    return receiver.completeFileFromSender(index, std::move(fileId), std::move(sha256));
  }
  static boost::asio::awaitable<void> completeTask(TransferReceiver& receiver) {
    return receiver.completeTask();
  }
  static boost::asio::awaitable<void> controlPayload(TransferReceiver& receiver,
                                                     boost::json::object control) {
    return receiver.handleControlPayload(std::move(control));
  }
  static boost::asio::awaitable<void> tcpStart(TransferReceiver& receiver, std::int64_t index,
                                               std::int64_t offset, std::int64_t size) {
    return receiver.tcpFileStart(index, offset, size);
  }
  static boost::asio::awaitable<std::string> tcpFinish(TransferReceiver& receiver, std::int64_t index,
                                                       std::string sha256) {
    return receiver.tcpFileFinish(index, std::move(sha256));
  }
  static boost::asio::awaitable<void> tcpEnd(TransferReceiver& receiver) { return receiver.tcpSessionEnd(); }
  // Takes both index and identifier, which have to name the same file; with manifestHeader, index
  // 1 belongs to "f1".
  static void seed(TransferReceiver& receiver, std::int64_t fileIndex, const std::string& fileId,
                   std::int64_t offset) {
    receiver.seedReceiveOffset(fileIndex, fileId, offset);
  }
  static void setPreparedThrough(TransferReceiver& receiver, std::int64_t end) {
    receiver.preparedThrough_ = end;
  }
  static void setSmallFileBatching(TransferReceiver& receiver, bool on) { receiver.smallFileBatching_ = on; }
  // Later bytes of file `fileId` go through `writer` (its part is prepared first as usual).
  static void usePartWriter(TransferReceiver& receiver, const std::string& fileId,
                            std::shared_ptr<ReceivePartWriter> writer) {
    // Writer and file identifier are set as a pair, because the identifier tells which file the
    // writer belongs to. The pointer is shared, so the test can keep its own handle and inspect
    // the writer afterwards.
    receiver.partWriter_ = std::move(writer);
    receiver.partWriterFileId_ = fileId;
  }
  // Control messages then travel over signaling, where the recording messenger sees them.
  static void useSignalingControl(TransferReceiver& receiver) { receiver.signalingControl_ = true; }
  static bool sessionClosed(const TransferReceiver& receiver) { return receiver.sessionClosed_; }
  // Needs no receiver: the decision depends on the four arguments alone, so limits can be tested
  // without a transfer or a clock.
  static bool shouldCheckpoint(std::int64_t acknowledged, std::int64_t size, Duration since,
                               std::int64_t offset) {
    return TransferReceiver::shouldPersistReceiveCheckpoint(acknowledged, size, since, offset);
  }
};

}  // namespace marrobel::receiving

// data channel
namespace marrobel::receiving {

// Reaches the data-channel steps of the receiver: frames straight into the receive chain or the frame step.
class TransferReceiverChannelAccess {
 public:
  // ByteSpan is only a view, so `frame` has to outlive the step. The `co_await` keeps it in this
  // frame until then; returning the inner awaitable would leave the span dangling.
  static boost::asio::awaitable<void> processFrame(TransferReceiver& receiver, Bytes frame) {
    co_await receiver.processFrame(ByteSpan(frame));
  }
  // An ordinary call that gives up the frame and returns nothing to await. A test runs the loop
  // afterwards to see its effect, and can read `queuedFrameBytes` in between.
  static void takeDataFrame(TransferReceiver& receiver, Bytes frame) {
    receiver.takeDataFrame(std::move(frame));
  }
  static std::int64_t queuedFrameBytes(const TransferReceiver& receiver) {
    return receiver.queuedFrameBytes_;
  }
  static void setTcpDataSeen(TransferReceiver& receiver, bool seen) { receiver.tcpDataSeen_ = seen; }
  static void setPreparedThrough(TransferReceiver& receiver, std::int64_t through) {
    receiver.preparedThrough_ = through;
  }
  static bool smallFileBatching(const TransferReceiver& receiver) { return receiver.smallFileBatching_; }
};

}  // namespace marrobel::receiving
// end of data channel
