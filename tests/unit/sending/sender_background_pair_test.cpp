// The product's sender hosting background downloads on one signaling client of a loopback pair; the receiver
// double on the other asks for them in its answer and fetches every file over real HTTP with the offer's
// token, reporting progress and its receipt over the authenticated connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/sha256.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"
#include "tools/receiver_double.hpp"
#include "unit/hashing/hashing_test_support.hpp"
#include "unit/sending/sender_pair_support.hpp"
#include "unit/sending/sender_test_support.hpp"

#include "tools/harness_imports.hpp"
namespace marrobel {
using namespace marrobel::harness;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

using Status = TransferTaskStatus;

class SenderBackgroundPairTest : public ::testing::Test {
 protected:
  SenderBackgroundPairTest() {
    preferences = PreferenceStore::open(dir / "preferences.json");
    store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", pair.clock);
    await(store->load());
    fingerprints = std::make_unique<FileFingerprintService>(*store, sourceFiles, sha256);
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *store, sourceFiles,
                                                     *fingerprints, sha256, pair.sender());
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *store, pair.sender(),
                                              sourceFiles, background, *fingerprints, *responder);
  }
  ~SenderBackgroundPairTest() override {
    sender->dispose();
    store->dispose();
    pair.settle();
    sender.reset();
    responder.reset();
  }

  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return awaitOnPair(pair, std::move(operation));
  }

  TransferTask taskOf(const std::string& taskId, const std::vector<Bytes>& contents) {
    std::vector<TransferFile> files;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      TransferFile file;
      file.id = taskId + "-" + std::to_string(i);
      file.name = "file" + std::to_string(i) + ".bin";
      file.localPath = (dir / file.name).string();
      file.size = static_cast<std::int64_t>(contents[i].size());
      writeBytes(file.localPath, contents[i]);
      files.push_back(std::move(file));
    }
    return lockedTaskToReceiver(pair, taskId, std::move(files));
  }

  LoopbackPair pair;
  ReceiverDouble receiver{pair.io.get_executor(), pair.receiver(), pair.clock};
  BackgroundDownloader downloader{pair.io.get_executor(), pair.receiver(), receiver};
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
};

TEST_F(SenderBackgroundPairTest, TheReceiverDownloadsEveryFileAndTheTaskCompletes) {
  ASSERT_TRUE(pair.connect());
  // A large file alone (the trailer form), a run of small files (a streamed pack), an empty file and a file
  // above the pack's per-file cap.
  const std::vector<Bytes> contents = {patternBytes(3 * 1048576 + 7, 1),
                                       patternBytes(4096, 2),
                                       patternBytes(100, 3),
                                       patternBytes(0, 4),
                                       patternBytes(70000, 5),
                                       patternBytes(17 * 1048576, 6)};
  const TransferTask task = taskOf("pair-background", contents);
  ReceiverScript script;
  script.backgroundHttpRequested = true;
  receiver.setDefaultScript(script);

  await(store->upsert(task));
  await(sender->startOrResume(task));
  ASSERT_TRUE(pair.runUntil(
      [&] {
        // The task as stored: the store writes the final state after the sender took it.
        const auto stored = store->find(task.taskId);
        return downloader.failure() || (stored && stored->status == Status::completed);
      },
      std::chrono::seconds(60)));
  ASSERT_FALSE(downloader.failure()) << *downloader.failure();
  EXPECT_TRUE(downloader.receiptSent());
  ASSERT_EQ(downloader.files().size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(Sha256::hex(downloader.files().at(static_cast<std::int64_t>(i))), Sha256::hex(contents[i]))
        << i;
  }
  // Fewer requests than files: the small ones came in packs.
  EXPECT_LT(downloader.requestsMade(), contents.size());
  const TransferTask stored = *store->find(task.taskId);
  EXPECT_EQ(stored.status, Status::completed);
  for (const TransferFile& file : stored.fileList()) {
    EXPECT_EQ(file.disposition, TransferFileDisposition::completed);
    EXPECT_EQ(file.acknowledgedBytes, file.size);
  }
  // The receipt was taken and acknowledged to the receiver.
  ASSERT_TRUE(pair.runUntil([&] { return !receiver.eventsOf<BackgroundHttpReceiptAck>().empty(); }));
  EXPECT_EQ(receiver.eventsOf<BackgroundHttpReceiptAck>().front().taskId, task.taskId);
}

}  // namespace
}  // namespace marrobel::testing
