// The coordinator over the product's signaling client and sender on one side of a loopback pair, the receiver
// double on the other: a deferred task to a trusted device goes out by itself once that device is online.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/deferred_transfer_coordinator.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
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

}  // namespace
}  // namespace marrobel
