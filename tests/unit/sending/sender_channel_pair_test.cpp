// The product's sender on one signaling client of a loopback pair and the receiver double on the other,
// joined by a real WebRTC connection on 127.0.0.1: files travel as frames and packs, are written by the
// double and checked by SHA-256; a channel closed mid-file interrupts the session and the next start
// resumes it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/models/transfer_manifest.hpp"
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
constexpr std::int64_t MiB = 1024 * 1024;

Bytes patterned(std::int64_t size, std::uint8_t seed) {
  Bytes bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
  return bytes;
}

class SenderChannelPairTest : public ::testing::Test {
 protected:
  SenderChannelPairTest() {
    std::filesystem::create_directories(dir / "out");
    preferences = PreferenceStore::open(dir / "preferences.json");
    store = std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", pair.clock);
    await(store->load());
    fingerprints = std::make_unique<FileFingerprintService>(*store, sourceFiles, sha256);
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *store, sourceFiles,
                                                     *fingerprints, sha256, pair.sender());
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *store, pair.sender(),
                                              sourceFiles, background, *fingerprints, *responder);
    sender->setDataChannelAddresses({"127.0.0.1"});
    receiver.enableDataChannel(dir / "out", {"127.0.0.1"});
  }
  ~SenderChannelPairTest() override {
    sender->dispose();
    drainWebRtcWork(pair.io);
    store->dispose();
    pair.settle();
    sender.reset();
    responder.reset();
  }
  void SetUp() override { ASSERT_TRUE(pair.connect()); }

  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return awaitOnPair(pair, std::move(operation));
  }

  // A task of real files to the receiving device (modification times unknown, so only sizes are compared).
  TransferTask taskOf(const std::string& taskId, const std::vector<Bytes>& contents) {
    std::vector<TransferFile> files;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      TransferFile file;
      file.id = taskId + "-" + std::to_string(i);
      file.name = "file_" + std::to_string(i) + ".bin";
      file.localPath = (dir / file.name).string();
      file.size = static_cast<std::int64_t>(contents[i].size());
      writeBytes(file.localPath, contents[i]);
      files.push_back(std::move(file));
    }
    return lockedTaskToReceiver(pair, taskId, std::move(files));
  }

  void startTask(const TransferTask& task) {
    await(store->upsert(task));
    await(sender->startOrResume(task));
  }

  // The connection is made in real time; then the clock moves for the receiver's progress pace.
  bool runUntilStatus(Status wanted) {
    if (!pair.runUntil([&] { return receiver.readySent() > readyBefore || status() == wanted; }, 60s))
      return false;
    readyBefore = receiver.readySent();
    return pair.advanceUntil([&] { return status() == wanted; }, 10ms, std::chrono::minutes(5));
  }

  Status status() const { return sender->activeTask ? sender->activeTask->status : Status::incomplete; }
  std::string received(const std::string& name) const {
    std::ifstream in(dir / "out" / name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Sha256::hex(asBytes(text));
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
  std::int64_t readyBefore = 0;
};

TEST_F(SenderChannelPairTest, FilesArriveWholeOverTheDataConnection) {
  const std::vector<Bytes> contents = {patterned(1024, 1), patterned(0, 2), patterned(60000, 3),
                                       patterned(300000, 4), patterned(9 * MiB, 5)};
  const TransferTask task = taskOf("task-e", contents);
  startTask(task);
  ASSERT_TRUE(runUntilStatus(Status::completed)) << sender->activeTask->errorMessage.value_or("");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(received(task.fileList()[i].name), Sha256::hex(contents[i])) << i;
  }
  EXPECT_EQ(receiver.digestMismatches(), 0);
  EXPECT_EQ(receiver.filesAcknowledged(), 5);
  // The task is completed in memory before its stored row is written.
  ASSERT_TRUE(pair.runUntil([&] { return store->find("task-e")->status == Status::completed; }));
  const TransferTask kept = store->find("task-e").value();
  EXPECT_EQ(kept.status, Status::completed);
  for (const TransferFile& file : kept.fileList())
    EXPECT_EQ(file.disposition, TransferFileDisposition::completed);
}

TEST_F(SenderChannelPairTest, AChannelClosedMidFileWaitsForTheConnectionAndTheNextStartResumes) {
  const std::vector<Bytes> contents = {patterned(2000, 1), patterned(20 * MiB, 7)};
  const TransferTask task = taskOf("task-m", contents);
  receiver.closeDataChannelAfter(1, 5 * MiB);
  startTask(task);
  ASSERT_TRUE(runUntilStatus(Status::waitingConnection));
  // The stack may report the closed channel or the connection's change of state first; either interrupts.
  const std::string reason = sender->activeTask->errorMessage.value_or("");
  EXPECT_TRUE(reason == "Data connection disconnected. Waiting for the device to reconnect." ||
              reason == "Connection interrupted. Waiting for the device to reconnect.")
      << reason;
  const std::int64_t written = receiver.writtenBytes().at(1);
  EXPECT_GE(written, 5 * MiB);
  EXPECT_LT(written, 20 * MiB);

  // The receiver plans what it holds: the first file completed, the second from what it wrote.
  ReceiverScript script;
  script.marks = receiver.marksFromWrittenFiles();
  ASSERT_EQ(script.marks.partialOffsets.at(1), written);
  receiver.queueScript(script);
  startTask(store->find("task-m").value());
  ASSERT_TRUE(runUntilStatus(Status::completed)) << sender->activeTask->errorMessage.value_or("");
  EXPECT_EQ(received("file_0.bin"), Sha256::hex(contents[0]));
  EXPECT_EQ(received("file_1.bin"), Sha256::hex(contents[1]));
  EXPECT_EQ(receiver.digestMismatches(), 0);
  ASSERT_TRUE(pair.runUntil([&] { return store->find("task-m")->status == Status::completed; }));
  EXPECT_EQ(store->find("task-m")->fileList()[1].sha256, Sha256::hex(contents[1]));
}

}  // namespace
}  // namespace marrobel::testing
