// The receiver against the product's sender: two signaling clients on loopback, each device with a task store
// of its own, the offer and the answers travelling over a real authenticated connection.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using namespace std::chrono_literals;
using marrobel::harness::LoopbackPair;
using marrobel::sending::SignatureResponder;
using marrobel::sending::TransferSender;
using marrobel::testing::TempDir;
using Status = TransferTaskStatus;

// One device's task store, fingerprints and file access in a folder of its own.
struct DeviceServices {
  // Members are initialized in the order of their declaration, whatever the order of this list.
  // The store needs preferences, the services with a MethodChannel need channels, and fingerprints
  // needs store, sourceFiles and sha256, so moving a declaration can hand out something not yet
  // constructed.
  DeviceServices(boost::asio::io_context& io, Clock& clock, const std::filesystem::path& root)
      : channels(std::make_shared<MethodChannelBus>(io.get_executor())),
        preferences(PreferenceStore::open(root / "preferences.json")),
        store(std::make_unique<TaskRepository>(preferences, root / "support" / "marrobel.sqlite", clock)),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(io.get_executor()),
        fingerprints(*store, sourceFiles, sha256),
        storage(MethodChannel(channels, "marrobel/receive_storage"), sha256),
        trusted(*preferences) {}

  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  // Declared ahead of fingerprints and storage, which both receive it in their constructors.
  Sha256Service sha256;
  FileFingerprintService fingerprints;
  ReceiveStorageService storage;
  TrustedDeviceRepository trusted;
};

// Runs both devices in one process on the single io_context of pair. Nothing moves unless a test
// drives that context through await(), runUntil(), advanceUntil() or settle().
class ReceiverSenderPairTest : public ::testing::Test {
 protected:
  ReceiverSenderPairTest() {
    // Both stores are loaded before any service is built on them. Calling await() here works
    // because pair is a member and therefore already constructed.
    await(sending.store->load());
    await(receiving.store->load());
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *sending.store,
                                                     sending.sourceFiles, sending.fingerprints,
                                                     sending.sha256, pair.sender());
    // The responder is created first because the sender is given a reference to it; the destructor
    // releases them in the opposite order.
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *sending.store,
                                              pair.sender(), sending.sourceFiles, sending.background,
                                              sending.fingerprints, *responder);
    receiver = std::make_unique<TransferReceiver>(pair.io.get_executor(), pair.clock, receiving.background,
                                                  receiving.fingerprints, *receiving.preferences,
                                                  *receiving.store, pair.receiver(), receiving.sourceFiles,
                                                  receiving.storage, receiving.trusted);
    receiver->tcpBindAddress = "127.0.0.1";
  }
  // Everything is disposed while all objects still exist, then settle() lets the remaining
  // handlers run, and only then are the objects freed. Freeing them earlier could leave a queued
  // handler with a dangling reference.
  ~ReceiverSenderPairTest() override {
    sender->dispose();
    receiver->dispose();
    sending.store->dispose();
    receiving.store->dispose();
    pair.settle();
    sender.reset();
    receiver.reset();
    responder.reset();
  }
  // Connecting happens here and not in the constructor because a fatal ASSERT needs a function
  // returning void.
  void SetUp() override { ASSERT_TRUE(pair.connect()); }

  // Drives the shared context until the coroutine has ended, so tests can be written as
  // straight-line code. A coroutine still unfinished at the 60 s limit throws, and an exception
  // from inside the coroutine is rethrown to the caller.
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    auto outcome = marrobel::testing::start(pair.io, std::move(operation));
    if (!pair.runUntil([&] { return outcome->done; }, 60s))
      throw std::runtime_error("the operation did not end");
    if (outcome->error) std::rethrow_exception(outcome->error);
    // A void operation has no value to take out, so this branch must not be compiled for it.
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Describes files without creating them: the local paths lead to nothing on disk, which is
  // enough for tests about the offer and its answer. Ids count from zero, so the third file of
  // pair-1 is pair-1-2 with size 1002.
  TransferTask taskToReceiver(const std::string& taskId, int count) {
    std::vector<TransferFile> files;
    for (int i = 0; i < count; ++i) {
      TransferFile file;
      file.id = taskId + "-" + std::to_string(i);
      file.name = "IMG_" + std::to_string(i) + ".HEIC";
      file.localPath = (dir / file.name).string();
      file.size = 1000 + i;
      files.push_back(std::move(file));
    }
    TransferTask task;
    task.taskId = taskId;
    task.createdAt = toDateTime(pair.clock.systemNow());
    task.updatedAt = task.createdAt;
    task.destinationInstanceId = LoopbackPair::kReceiverId;
    task.destinationName = "Receiving device";
    task.destinationDeviceKey = pair.receiverIdentity().keyId();
    task.destinationIdentityPublicKey = pair.receiverIdentity().publicKey();
    task.status = Status::waitingReceiver;
    task.files = makeTransferFileList(std::move(files));
    // Locking comes last, when the files and the destination are filled in, so that the manifest
    // covers them.
    return TransferManifest::lock(task, task.createdAt);
  }

  // The sender's stored status of the task (the store is written after the sender's own copy changes).
  std::optional<Status> storedStatus(const std::string& taskId) const {
    // An unknown task gives nullopt, which equals no status, so a polling condition simply stays
    // false until the task appears.
    auto stored = sending.store->find(taskId);
    if (!stored) return std::nullopt;
    return stored->status;
  }
  // Demands that the stored status is no longer a live one and that the sender's own copy shows
  // the same. Looking at one side alone could end the wait while the other is still behind.
  bool settled(const std::string& taskId) const {
    auto status = storedStatus(taskId);
    return status && !TransferTaskStatusValue::requiresLiveSession(*status) && sender->activeTask &&
           sender->activeTask->status == *status;
  }

  void offer(const TransferTask& task) {
    // The task is stored first, since the sender works on this same store.
    await(sending.store->upsert(task));
    await(sender->startOrResume(task));
  }

  LoopbackPair pair;
  TempDir dir;
  // Declared after pair and dir because its initializer uses both.
  DeviceServices sending{pair.io, pair.clock, dir / "sending"};
  DeviceServices receiving{pair.io, pair.clock, dir / "receiving"};
  std::unique_ptr<SignatureResponder> responder;
  std::unique_ptr<TransferSender> sender;
  std::unique_ptr<TransferReceiver> receiver;
};

TEST_F(ReceiverSenderPairTest, TheSendersOfferWaitsWithItsProvenIdentityAndARefusalEndsTheSendersTask) {
  const TransferTask task = taskToReceiver("pair-1", 3);
  offer(task);
  ASSERT_TRUE(pair.runUntil([&] { return receiver->pendingRequest.has_value(); }));
  const IncomingTransferRequest request = *receiver->pendingRequest;
  EXPECT_EQ(request.senderClientId, LoopbackPair::kSenderId);
  EXPECT_EQ(request.senderDeviceKey, pair.senderIdentity().keyId());
  EXPECT_EQ(request.senderIdentityPublicKey, pair.senderIdentity().publicKey());
  EXPECT_EQ(request.task.manifestDigest, task.manifestDigest);
  EXPECT_EQ(request.task.fileList().size(), 3u);
  EXPECT_EQ(request.task.fileList()[2].id, "pair-1-2");
  // The offer is already in the receiver's store while the user has yet to answer.
  ASSERT_TRUE(receiving.store->find("pair-1").has_value());
  EXPECT_EQ(sender->activeTask->status, Status::waitingReceiver);

  // A second task of the same sender meanwhile: the receiver is busy, and the sender waits for it.
  const TransferTask second = taskToReceiver("pair-2", 1);
  await(sending.store->upsert(second));
  // A separate sender is needed because the first one still holds pair-1 as its active task. Both
  // share the store, the signaling client and the responder.
  TransferSender other(pair.io.get_executor(), pair.clock, *sending.store, pair.sender(), sending.sourceFiles,
                       sending.background, sending.fingerprints, *responder);
  await(other.startOrResume(second));
  ASSERT_TRUE(pair.runUntil([&] { return storedStatus("pair-2") == Status::waitingConnection; }));
  EXPECT_TRUE(other.activeTask->waitingForBusyReceiver());
  // This sender lives only in the test body, so it is disposed and its handlers are run out here,
  // before the refusal sets further work going.
  other.dispose();
  pair.settle();

  await(receiver->rejectPending());
  ASSERT_TRUE(pair.runUntil([&] { return storedStatus("pair-1") == Status::incomplete; }));
  EXPECT_EQ(sender->activeTask->errorMessage, std::string(sending::sender_text::kNotAccepted));
  // The two sides record a refusal differently: the receiver's task is canceled, while the
  // sender's is incomplete and carries the reason.
  EXPECT_EQ(receiving.store->find("pair-1")->status, Status::canceled);
}

TEST_F(ReceiverSenderPairTest, AnAcceptanceReachesTheSenderWithTheFirstWindow) {
  const TransferTask task = taskToReceiver("pair-3", 70);
  offer(task);
  ASSERT_TRUE(pair.runUntil([&] { return receiver->pendingRequest.has_value(); }));
  await(receiver->acceptPending((dir / "inbox").string()));
  // The sender applied the first window of 64 files that came with the answer (what it does next depends on
  // the transports it has).
  ASSERT_TRUE(pair.runUntil([&] { return sender->preparedThrough >= 64; }));
  // What the sender does next depends on its transports (and may wait on their timers); the test ends once
  // its task has left the live statuses and is stored so.
  ASSERT_TRUE(pair.advanceUntil([&] { return settled("pair-3"); }, 1s, 10min));
  // The receiver must keep the accepted task and its folder however the sender's side ended; the
  // listed files do not exist on disk, so no completion is asked for.
  ASSERT_TRUE(receiver->activeTask.has_value());
  EXPECT_EQ(receiver->activeTask->taskId, "pair-3");
  EXPECT_EQ(receiver->activeTask->saveDirectory, (dir / "inbox").string());
}

}  // namespace
}  // namespace marrobel::receiving::testing
