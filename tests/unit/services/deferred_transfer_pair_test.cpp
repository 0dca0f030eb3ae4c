// The coordinator over the product's signaling client and sender on one side of a loopback pair: with the
// receiver double on the other side, a deferred task to a trusted device goes out by itself once that device
// is online; with a second real device there (its own store, trusted devices, receiver and coordinator), the
// task also arrives whole in the folder that device trusts the sender with, and both sides end completed.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/models/trusted_device.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/deferred_transfer_coordinator.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/sha256.hpp"
#include "app/utils/time.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"
#include "tools/receiver_double.hpp"

#include "app/services/imports.hpp"
#include "tools/harness_imports.hpp"
namespace marrobel {
using namespace marrobel::services;
using namespace marrobel::harness;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// No incoming work on the sending device.
class IdleReceiver final : public CoordinatorReceiver {
 public:
  std::optional<TransferTask> activeTask() const override { return std::nullopt; }
  std::int64_t displayAcknowledgedBytes() const override { return 0; }
  ChangeNotifier& changes() override { return notifier; }
  asio::awaitable<void> handleBackgroundExecutionExpired(std::string) override { co_return; }
  ChangeNotifier notifier;
};

// A host that serves nothing on the channel.
class UnservedPlatform final : public CoordinatorPlatform {
 public:
  asio::awaitable<void> invokeMethod(std::string method, MethodValue) override {
    throw MissingPluginError("No implementation found for method " + method);
    co_return;
  }
  void setMethodCallHandler(MethodChannelBus::LibraryHandler) override {}
};

TEST(DeferredTransferCoordinatorPair, ADeferredTaskToATrustedDeviceStartsOnceTheDeviceIsOnline) {
  LoopbackPair pair;
  ReceiverDouble receiverDouble{pair.io.get_executor(), pair.receiver(), pair.clock};
  ReceiverScript script;
  script.answer = ReceiverScript::Answer::silent;  // the start is what counts here, not the session
  receiverDouble.setDefaultScript(script);
  testing::TempDir dir;
  auto channels = std::make_shared<MethodChannelBus>(pair.io.get_executor());
  auto preferences = PreferenceStore::open(dir / "preferences.json");
  auto store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", pair.clock);
  auto awaitOn = [&](asio::awaitable<void> operation) {
    auto outcome = testing::start(pair.io, std::move(operation));
    ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
    if (outcome->error) std::rethrow_exception(outcome->error);
  };
  awaitOn(store->load());
  SourceFileService sourceFiles{MethodChannel(channels, "marrobel/source_documents")};
  BackgroundLanTransfer background{pair.io.get_executor()};
  Sha256Service sha256;
  FileFingerprintService fingerprints(*store, sourceFiles, sha256);
  SignatureResponder responder(pair.io.get_executor(), pair.clock, *store, sourceFiles, fingerprints, sha256,
                               pair.sender());
  TransferSender sender(pair.io.get_executor(), pair.clock, *store, pair.sender(), sourceFiles, background,
                        fingerprints, responder);
  TrustedDeviceRepository trusted(*preferences, [&] { return toDateTime(pair.clock.systemNow()); });
  trusted.trustIncomingPeer(pair.receiverIdentity().keyId(), pair.receiverIdentity().publicKey(),
                            LoopbackPair::kReceiverId, "Receiving device", "Linux", (dir / "inbox").string());

  std::vector<TransferFile> files;
  for (int i = 0; i < 2; ++i) {
    TransferFile file;
    file.id = "deferred-" + std::to_string(i);
    file.name = "note-" + std::to_string(i) + ".txt";
    file.localPath = (dir / file.name).string();
    std::ofstream(file.localPath) << "contents " << i;
    file.size = 10;
    file.modifiedAt = 1781600703123;
    files.push_back(std::move(file));
  }
  TransferTask task;
  task.taskId = "deferred";
  task.createdAt = toDateTime(pair.clock.systemNow());
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = LoopbackPair::kReceiverId;
  task.destinationName = "Receiving device";
  task.status = TransferTaskStatus::waitingConnection;
  task.deliveryMode = TransferDeliveryMode::whenAvailable;
  task.files = makeTransferFileList(std::move(files));
  task = TransferManifest::lock(task, task.createdAt);
  awaitOn(store->upsert(task));

  SignalingClientPeers peers(pair.sender());
  TransferSenderPort senderPort(sender);
  IdleReceiver receiver;
  UnservedPlatform platform;
  auto coordinator = std::make_unique<DeferredTransferCoordinator>(
      pair.io.get_executor(), pair.clock, *store, trusted, peers, senderPort, receiver, platform);

  // The device is not online: nothing goes out, however long.
  pair.advance(1min);
  EXPECT_TRUE(receiverDouble.requests().empty());
  EXPECT_FALSE(sender.activeTask.has_value());

  // It comes online: the offer goes out by itself.
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.advanceUntil([&] { return receiverDouble.requests().size() == 1; }, 50ms, 30s));
  EXPECT_EQ(receiverDouble.requests()[0].task.taskId, "deferred");
  EXPECT_EQ(receiverDouble.requests()[0].task.manifestDigest, task.manifestDigest);
  ASSERT_TRUE(sender.activeTask.has_value());
  EXPECT_EQ(sender.activeTask->taskId, "deferred");
  // The sender awaits the answer: the coordinator starts nothing else, not even this task again.
  pair.advance(20s);
  EXPECT_EQ(receiverDouble.requests().size(), 1u);

  coordinator->dispose();
  sender.dispose();
  store->dispose();
  pair.settle();
}

// One device's core as start-up builds it, on one side of the pair: its own preferences, task store and
// trusted devices, and the sender, the receiver and the coordinator over them.
struct DeviceCore {
  DeviceCore(LoopbackPair& pair, SignalingClient& signaling, const std::filesystem::path& root)
      : pair(pair),
        signaling(signaling),
        channels(std::make_shared<MethodChannelBus>(pair.io.get_executor())),
        preferences(PreferenceStore::open(root / "preferences.json")),
        store(
            std::make_unique<TaskRepository>(preferences, root / "support" / "marrobel.sqlite", pair.clock)),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(pair.io.get_executor()),
        fingerprints(*store, sourceFiles, sha256),
        storage(MethodChannel(channels, "marrobel/receive_storage"), sha256),
        trusted(*preferences, [&clock = pair.clock] { return toDateTime(clock.systemNow()); }) {}

  // Once the store has loaded, as start-up does.
  void startServices() {
    trusted.load();
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *store, sourceFiles,
                                                     fingerprints, sha256, signaling);
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *store, signaling,
                                              sourceFiles, background, fingerprints, *responder);
    receiver =
        std::make_unique<TransferReceiver>(pair.io.get_executor(), pair.clock, background, fingerprints,
                                           *preferences, *store, signaling, sourceFiles, storage, trusted);
    receiver->tcpBindAddress = "127.0.0.1";
    coordinator = std::make_unique<DeferredTransferCoordinator>(
        pair.io.get_executor(), pair.clock, *store, trusted, signaling, *sender, *receiver,
        MethodChannel(channels, std::string(kDeferredTasksChannel)));
  }

  // In the order the application's root disposes them; the loop must then settle before the core goes.
  void dispose() {
    coordinator->dispose();
    sender->dispose();
    receiver->dispose();
    background.dispose();
    trusted.dispose();
    store->dispose();
  }

  std::optional<TransferTaskStatus> storedStatus(const std::string& taskId) const {
    auto stored = store->find(taskId);
    if (!stored) return std::nullopt;
    return stored->status;
  }

  // The stored status, error and file dispositions, for a failure message.
  std::string describe(const std::string& taskId) const {
    auto stored = store->find(taskId);
    if (!stored) return "no task";
    std::string text(TransferTaskStatusValue::value(stored->status));
    if (stored->errorMessage) text += " (" + *stored->errorMessage + ")";
    for (const TransferFile& file : stored->fileList())
      text += ", " + file.name + " " + std::string(TransferFileDispositionValue::value(file.disposition));
    return text;
  }

  LoopbackPair& pair;
  SignalingClient& signaling;
  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  Sha256Service sha256;
  FileFingerprintService fingerprints;
  ReceiveStorageService storage;
  TrustedDeviceRepository trusted;
  std::unique_ptr<SignatureResponder> responder;
  std::unique_ptr<TransferSender> sender;
  std::unique_ptr<TransferReceiver> receiver;
  std::unique_ptr<DeferredTransferCoordinator> coordinator;
};

std::string fileSha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hasher.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
  }
  return hasher.finishHex();
}

// How the task came to wait for its device: stored so (found in the store at start-up, say), or sent by the
// user while the device was away, so that the sender's own offer found no one and left it waiting.
enum class Waiting { stored, triedWhileAway };

class DeferredDeliveryPair : public ::testing::TestWithParam<Waiting> {};

TEST_P(DeferredDeliveryPair, ADeferredTaskToATrustedDeviceArrivesWholeOnceTheDeviceIsOnline) {
  LoopbackPair pair;
  testing::TempDir dir;
  DeviceCore sending(pair, pair.sender(), dir / "sending");
  DeviceCore receiving(pair, pair.receiver(), dir / "receiving");
  auto awaitOn = [&](asio::awaitable<void> operation) {
    auto outcome = testing::start(pair.io, std::move(operation));
    ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
    if (outcome->error) std::rethrow_exception(outcome->error);
  };
  awaitOn(sending.store->load());
  awaitOn(receiving.store->load());

  // Paired earlier, as pairing leaves both devices: the receiving device accepts the sender without a prompt
  // into its inbox, and the sending device holds the receiver's grant with that folder.
  const std::filesystem::path inbox = dir / "receiving" / "inbox";
  std::filesystem::create_directories(inbox);
  receiving.trusted.trustIncomingPeer(pair.senderIdentity().keyId(), pair.senderIdentity().publicKey(),
                                      LoopbackPair::kSenderId, "Sending device", "Linux", inbox.string());
  std::vector<TrustedFolder> grantedFolders;
  for (const auto& folder : receiving.trusted.publicLocalFoldersFor(LoopbackPair::kSenderId))
    grantedFolders.push_back(TrustedFolder::fromJson(folder.as_object()));
  sending.trusted.applyRemoteGrant(pair.receiverIdentity().keyId(), pair.receiverIdentity().publicKey(),
                                   LoopbackPair::kReceiverId, "Receiving device", "Linux",
                                   std::move(grantedFolders));
  sending.startServices();
  receiving.startServices();

  // Offers that reach the receiving device.
  std::vector<std::string> offers;
  Subscription offerWatch = pair.receiver().messages().subscribe([&](const PeerEvent& event) {
    if (const auto* request = std::get_if<TransferRequest>(&event)) {
      const auto found = request->task->find("taskId");
      offers.push_back(found != request->task->end() && found->value().is_string()
                           ? std::string(found->value().as_string())
                           : std::string());
    }
  });

  // A deferred task as the Send view makes it for a trusted receiver that is not online: the receiver's keys
  // and its granted folder. A file past one write of the receiver, small ones, an empty one.
  const std::optional<TrustedDevice> grant = sending.trusted.find(LoopbackPair::kReceiverId);
  ASSERT_TRUE(grant && grant->defaultRemoteFolder());
  const std::vector<std::int64_t> sizes{5 * 1024 * 1024 + 3, 4096, 10, 0};
  std::filesystem::create_directories(dir / "outbox");
  std::mt19937_64 random(7);
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    TransferFile file;
    file.id = "deferred-" + std::to_string(i);
    file.name = "file-" + std::to_string(i) + ".bin";
    file.localPath = (dir / "outbox" / file.name).string();
    file.size = sizes[i];
    std::vector<char> content(static_cast<std::size_t>(sizes[i]));
    for (char& c : content) c = static_cast<char>(random());
    std::ofstream(file.localPath, std::ios::binary).write(content.data(), sizes[i]);
    // The time the source reports, as preparation records it: the sender checks it before it reads.
    auto metadata = testing::start(pair.io, sending.sourceFiles.stat(file.localPath));
    ASSERT_TRUE(pair.runUntil([&] { return metadata->done; }));
    ASSERT_TRUE(!metadata->error && metadata->value && *metadata->value);
    file.modifiedAt = (*metadata->value)->modifiedAt;
    files.push_back(std::move(file));
  }
  TransferTask task;
  task.taskId = "deferred";
  task.createdAt = toDateTime(pair.clock.systemNow());
  task.updatedAt = task.createdAt;
  task.direction = TransferDirection::outgoing;
  task.destinationInstanceId = LoopbackPair::kReceiverId;
  task.destinationName = "Receiving device";
  task.destinationDeviceKey = pair.receiverIdentity().keyId();
  task.destinationIdentityPublicKey = pair.receiverIdentity().publicKey();
  task.destinationFolderId = grant->defaultRemoteFolder()->id;
  task.destinationFolderName = grant->defaultRemoteFolder()->name;
  task.status = TransferTaskStatus::waitingConnection;
  task.deliveryMode = TransferDeliveryMode::whenAvailable;
  task.files = makeTransferFileList(std::move(files));
  task = TransferManifest::lock(task, task.createdAt);
  awaitOn(sending.store->upsert(task));
  if (GetParam() == Waiting::triedWhileAway) awaitOn(sending.sender->startOrResume(task));

  // The device is not online: nothing goes out, however long.
  pair.advance(1min);
  EXPECT_TRUE(offers.empty());
  EXPECT_EQ(sending.storedStatus("deferred"), TransferTaskStatus::waitingConnection);
  if (GetParam() == Waiting::stored) {
    EXPECT_FALSE(sending.sender->activeTask.has_value());
  } else {
    ASSERT_TRUE(sending.sender->activeTask.has_value());
    EXPECT_EQ(sending.sender->activeTask->status, TransferTaskStatus::waitingConnection);
    EXPECT_FALSE(sending.sender->awaitingReceiverResponse);
  }

  // It comes online: the task starts by itself, the receiver takes it without a prompt, and it completes.
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.advanceUntil(
      [&] {
        return sending.storedStatus("deferred") == TransferTaskStatus::completed &&
               receiving.storedStatus("deferred") == TransferTaskStatus::completed;
      },
      50ms, 2min))
      << "sending " << sending.describe("deferred") << "; receiving " << receiving.describe("deferred");
  // Nothing starts it again later, not even the polls and retries of the coordinator.
  pair.advance(1min);
  pair.settle();
  EXPECT_EQ(offers, std::vector<std::string>{"deferred"});
  EXPECT_EQ(sending.storedStatus("deferred"), TransferTaskStatus::completed);
  EXPECT_FALSE(receiving.receiver->pendingRequest.has_value());

  const std::optional<TransferTask> received = receiving.store->find("deferred");
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->status, TransferTaskStatus::completed);
  EXPECT_EQ(received->direction, TransferDirection::incoming);
  EXPECT_EQ(received->saveDirectory, inbox.string());
  ASSERT_EQ(received->fileList().size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const TransferFile& file = received->fileList()[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(file.disposition, TransferFileDisposition::completed);
    EXPECT_EQ(file.acknowledgedBytes, sizes[i]);
    ASSERT_TRUE(std::filesystem::exists(inbox / file.name));
    EXPECT_EQ(std::filesystem::file_size(inbox / file.name), static_cast<std::uintmax_t>(sizes[i]));
    EXPECT_EQ(fileSha256(inbox / file.name), fileSha256(dir / "outbox" / file.name));
  }
  // Only the published files are left: no part file, no write probe, no second copy.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(inbox))
    entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"file-0.bin", "file-1.bin", "file-2.bin", "file-3.bin"}));

  offerWatch.cancel();
  sending.dispose();
  receiving.dispose();
  pair.settle();
}

INSTANTIATE_TEST_SUITE_P(HowItWaits, DeferredDeliveryPair,
                         ::testing::Values(Waiting::stored, Waiting::triedWhileAway),
                         [](const ::testing::TestParamInfo<Waiting>& info) {
                           return info.param == Waiting::stored ? "StoredWaiting"
                                                                : "SentWhileTheDeviceWasAway";
                         });

}  // namespace
}  // namespace marrobel
