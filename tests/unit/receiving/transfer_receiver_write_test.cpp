// The receiver's shared write path: payloads checked against what the task allows, written into part files,
// verified and published; refusals of hostile numbers; the barrier before the task is finished.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Access = TransferReceiverWriteAccess;
using Status = TransferTaskStatus;
using Disposition = TransferFileDisposition;

const TestPeer kSender = TestPeer::make("peer-a", 1);

// The 10 bytes of file `index` of the offered manifests.
Bytes contentOf(int index) {
  return toBytes("content-" + std::to_string(index % 10) + "!");
}

class ReceiverWriteTest : public ::testing::Test, public ReceiverFixture {
 protected:
  void accept(const std::string& taskId, int count) {
    offerAndAccept(kSender, taskId, count);
    Access::useSignalingControl(*receiver);
  }
  // The control messages the receiver sent to the sender, of one type.
  std::vector<boost::json::object> controls(const std::string& type) const {
    std::vector<boost::json::object> out;
    for (const auto& sent : messenger.sentOf("transfer_control")) {
      const auto& control = sent.message.at("control").as_object();
      if (control.at("type").as_string() == type) out.push_back(control);
    }
    return out;
  }
  std::string failureOf(boost::asio::awaitable<void> operation) {
    try {
      call(std::move(operation));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
  const TransferFile& fileAt(std::size_t index) const { return receiver->activeTask->fileList()[index]; }
  void changeFile(std::size_t index, const TransferFile::Changes& changes) {
    std::vector<TransferFile> files = receiver->activeTask->fileList().toVector();
    files[index] = files[index].copyWith(changes);
    receiver->activeTask = receiver->activeTask->copyWith({.files = makeTransferFileList(std::move(files))});
  }
  std::filesystem::path inbox() const { return dir / "inbox"; }
  void checkMismatch(bool resumed);
};

TEST_F(ReceiverWriteTest, BytesAreCoalescedWrittenVerifiedAndPublishedUnderTheFilesName) {
  accept("w1", 2);
  const Bytes content = contentOf(0);
  call(Access::payload(*receiver, 0, 0, Bytes(content.begin(), content.begin() + 4)));
  // Below 4 MiB and short of the end: held for the 200 ms flush.
  EXPECT_EQ(receiver->writtenBytes(), 0);
  advance(200ms);
  EXPECT_EQ(receiver->writtenBytes(), 4);
  call(Access::payload(*receiver, 0, 4, Bytes(content.begin() + 4, content.end())));
  EXPECT_EQ(receiver->writtenBytes(), 10);
  const std::string partPath = fileAt(0).localPath;
  ASSERT_TRUE(pathExists(partPath));

  call(Access::completeFromSender(*receiver, 0, "f0", Sha256::hex(content)));
  EXPECT_EQ(readText(inbox() / "file0.txt"), "content-0!");
  EXPECT_FALSE(pathExists(partPath));
  const TransferFile stored = store->find("w1")->fileList()[0];
  EXPECT_EQ(stored.disposition, Disposition::completed);
  EXPECT_EQ(stored.sha256, Sha256::hex(content));
  EXPECT_EQ(stored.localPath, (inbox() / "file0.txt").string());
  EXPECT_EQ(stored.acknowledgedBytes, 10);
  const auto progress = controls("receive_progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().at("offset").as_int64(), 10);
  EXPECT_TRUE(progress.back().contains("pendingReceiveBytes"));
  ASSERT_EQ(controls("file_complete_ack").size(), 1u);
  EXPECT_EQ(controls("file_complete_ack")[0].at("fileId").as_string(), "f0");
}

TEST_F(ReceiverWriteTest, NumbersFromThePeerOutsideWhatTheTaskAllowsAreRefusedBeforeUse) {
  accept("w2", 4);
  Access::setPreparedThrough(*receiver, 3);
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() - 2;
  Access::seed(*receiver, 1, "f1", kHuge);
  changeFile(2, {.disposition = Disposition::received});
  struct Row {
    const char* what;
    std::function<boost::asio::awaitable<void>()> operation;
    std::string failure;
  };
  TransferReceiver& r = *receiver;
  const std::vector<Row> rows{
      {"payload at the prepared end", [&] { return Access::payload(r, 3, 0, contentOf(3)); },
       "The data frame contents are invalid"},
      {"negative payload index", [&] { return Access::payload(r, -1, 0, contentOf(0)); },
       "The data frame contents are invalid"},
      {"payload index past the files", [&] { return Access::payload(r, 9, 0, contentOf(0)); },
       "The data frame contents are invalid"},
      {"offset past the size", [&] { return Access::payload(r, 0, 11, toBytes("x")); },
       "The resume offset for file0.txt was 11, expected 0"},
      {"bytes past the end", [&] { return Access::payload(r, 0, 0, toBytes("content-0!!")); },
       "The resume offset for file0.txt was 0, expected 0"},
      {"offset plus length past int64", [&] { return Access::payload(r, 1, kHuge, toBytes("12345")); },
       "The resume offset for file1.txt was 9223372036854775805, expected 9223372036854775805"},
      {"start at the prepared end", [&] { return Access::tcpStart(r, 3, 0, 10); },
       "invalid_large_file_tcp_index"},
      {"start of another size", [&] { return Access::tcpStart(r, 0, 0, 11); },
       "invalid_large_file_tcp_start"},
      {"start at another offset", [&] { return Access::tcpStart(r, 0, 4, 10); },
       "invalid_large_file_tcp_start"},
      {"start of a received file", [&] { return Access::tcpStart(r, 2, 0, 10); },
       "invalid_large_file_tcp_start"},
      {"finish past the files",
       [&]() -> boost::asio::awaitable<void> { co_await Access::tcpFinish(r, 7, std::string(64, 'a')); },
       "invalid_large_file_tcp_index"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_THAT(failureOf(row.operation()), HasSubstr(row.failure));
  }
  EXPECT_EQ(receiver->writtenBytes(), 0);
  EXPECT_FALSE(pathExists(inbox() / "file0.txt"));
}

// A mismatch deletes the part, resets the file and tells the sender; `resumed` puts earlier bytes on disk
// that the session never hashed, and whose fault only the whole-part hash at the finish finds.
void ReceiverWriteTest::checkMismatch(bool resumed) {
  const std::string taskId = "w3";
  accept(taskId, 1);
  const Bytes content = contentOf(0);
  std::string digest = Sha256::hex(content);
  if (resumed) {
    std::filesystem::create_directories(inbox());
    const std::filesystem::path part = inbox() / receivePartFileName("f0", taskId);
    writeText(part, "XXXX");
    changeFile(0, {.localPath = part.string()});
    Access::seed(*receiver, 0, "f0", 4);
    call(Access::payload(*receiver, 0, 4, Bytes(content.begin() + 4, content.end())));
  } else {
    digest = std::string(64, 'a');
    call(Access::payload(*receiver, 0, 0, content));
  }
  const std::string partPath = fileAt(0).localPath;
  ASSERT_TRUE(pathExists(partPath));

  EXPECT_EQ(failureOf(Access::completeFromSender(*receiver, 0, "f0", digest)),
            "Bad state: Integrity check failed for file0.txt");
  EXPECT_FALSE(pathExists(partPath));
  EXPECT_FALSE(pathExists(inbox() / "file0.txt"));
  const TransferFile stored = store->find(taskId)->fileList()[0];
  EXPECT_EQ(stored.disposition, Disposition::pending);
  EXPECT_EQ(stored.sha256, "");
  EXPECT_EQ(stored.acknowledgedBytes, 0);
  const auto failed = controls("verification_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("message").as_string(),
            "Integrity check failed for file0.txt. Resume to try again.");
  // The next attempt starts from nothing.
  call(Access::payload(*receiver, 0, 0, content));
  call(Access::completeFromSender(*receiver, 0, "f0", Sha256::hex(content)));
  EXPECT_EQ(readText(inbox() / "file0.txt"), "content-0!");
}

// The bytes shown while a task of several chunks of files is written: kept by chunk, each write is seen
// whether or not the task's list changed with it.
TEST_F(ReceiverWriteTest, ShownBytesFollowTheWritesInEveryChunk) {
  accept("w5", 130);
  EXPECT_EQ(receiver->displayAcknowledgedBytes(), 0);
  const Bytes seventy = contentOf(70);
  call(Access::payload(*receiver, 70, 0, Bytes(seventy.begin(), seventy.begin() + 4)));
  EXPECT_EQ(receiver->displayAcknowledgedBytes(), 0);  // held for the 200 ms flush
  advance(200ms);
  EXPECT_EQ(receiver->displayAcknowledgedBytes(), 4);
  // Written bytes show before they are stored, whether or not the task's list changed with them.
  call(Access::payload(*receiver, 70, 4, Bytes(seventy.begin() + 4, seventy.begin() + 7)));
  advance(200ms);
  EXPECT_LT(fileAt(70).acknowledgedBytes, 7);  // not stored yet
  EXPECT_EQ(receiver->displayAcknowledgedBytes(), 7);
  call(Access::payload(*receiver, 129, 0, contentOf(129)));
  EXPECT_EQ(receiver->displayAcknowledgedBytes(), 17);
  call(Access::completeFromSender(*receiver, 129, "f129", Sha256::hex(contentOf(129))));
  EXPECT_EQ(fileAt(129).disposition, Disposition::completed);
  EXPECT_EQ(receiver->displayAcknowledgedBytes(), 17);
  call(Access::payload(*receiver, 70, 7, Bytes(seventy.begin() + 7, seventy.end())));
  call(Access::payload(*receiver, 1, 0, contentOf(1)));
  EXPECT_EQ(receiver->displayAcknowledgedBytes(), 30);
}

TEST_F(ReceiverWriteTest, AWrongDigestDeletesThePartResetsTheFileAndTellsTheSender) {
  checkMismatch(false);
}

TEST_F(ReceiverWriteTest, ResumedBytesAreVerifiedByHashingTheWholePart) {
  checkMismatch(true);
}

TEST_F(ReceiverWriteTest, TheTaskFinishesOnlyAfterTheDirectTcpSessionEndedAndItsPublicationsDrained) {
  accept("w4", 2);
  for (int i = 0; i < 2; ++i) {
    call(Access::tcpStart(*receiver, i, 0, 10));
    call(Access::payload(*receiver, i, 0, contentOf(i)));
    EXPECT_EQ(call(Access::tcpFinish(*receiver, i, Sha256::hex(contentOf(i)))), Sha256::hex(contentOf(i)));
  }
  // Before the end record: refused, nothing acknowledged.
  EXPECT_THAT(failureOf(Access::completeTask(*receiver)), HasSubstr("tcp_publication_barrier_missing"));
  EXPECT_TRUE(controls("all_complete_ack").empty());
  EXPECT_NE(receiver->activeTask->status, Status::completed);

  call(Access::tcpEnd(*receiver));
  EXPECT_FALSE(Access::sessionClosed(*receiver));
  call(Access::completeTask(*receiver));
  EXPECT_EQ(store->find("w4")->status, Status::completed);
  EXPECT_EQ(controls("all_complete_ack").size(), 1u);
  // Control over signaling leaves no connection for the sender to close: once the acknowledgement went out,
  // the session ends and a late message of the finished task finds nothing to act on.
  EXPECT_TRUE(Access::sessionClosed(*receiver));
  call(Access::controlPayload(*receiver, {{"type", "all_complete"}, {"taskId", "w4"}}));
  EXPECT_EQ(controls("all_complete_ack").size(), 1u);
  // Direct-TCP files are confirmed by the server's receipts, never by control messages.
  EXPECT_TRUE(controls("file_complete_ack").empty());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(readText(inbox() / ("file" + std::to_string(i) + ".txt")),
              "content-" + std::to_string(i) + "!");
    EXPECT_EQ(store->find("w4")->fileList()[static_cast<std::size_t>(i)].disposition, Disposition::completed);
  }
}

// A receiver destroyed while a file's completion awaits the store, the disk or the publisher: the completion
// ends without touching it. Each round cuts the completion off after one more turn of the loop, until it
// finishes before the cut (a step starts only while its receiver lives, so the first turn always runs).
TEST_F(ReceiverWriteTest, DestroyingTheReceiverAtAnyStepOfACompletionIsClean) {
  struct Case {
    const char* name;
    bool directTcp;  // deferred publication: stored as received, then queued
  };
  for (const Case& c : {Case{"published at once", false}, Case{"deferred as direct TCP defers it", true}}) {
    SCOPED_TRACE(c.name);
    bool finishedBeforeTheCut = false;
    for (int turns = 1; turns < 2000 && !finishedBeforeTheCut; ++turns) {
      SCOPED_TRACE(turns);
      const std::string taskId = std::string(c.directTcp ? "gone-tcp-" : "gone-") + std::to_string(turns);
      accept(taskId, 1);
      if (c.directTcp) call(Access::tcpStart(*receiver, 0, 0, 10));
      call(Access::payload(*receiver, 0, 0, contentOf(0)));
      auto completing = [&]() -> boost::asio::awaitable<void> {
        if (c.directTcp) {
          co_await Access::tcpFinish(*receiver, 0, Sha256::hex(contentOf(0)));
        } else {
          co_await Access::completeFromSender(*receiver, 0, "f0", Sha256::hex(contentOf(0)));
        }
      };
      auto outcome = marrobel::testing::start(io, completing());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int ran = 0; ran < turns && !outcome->done;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        io.restart();
        if (io.poll_one() == 1) {
          ++ran;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
      finishedBeforeTheCut = outcome->done;
      changes.cancel();
      receiver.reset();
      while (!outcome->done) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the completion did not end";
        io.restart();
        if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      settle();
      // An earlier round's published file would make the next offer ask the sender about a duplicate.
      std::filesystem::remove_all(inbox());
      makeReceiver();
    }
    EXPECT_TRUE(finishedBeforeTheCut);
  }
}

TEST_F(ReceiverWriteTest, AllCompleteWithAFileStillPendingFails) {
  accept("w5", 2);
  call(Access::payload(*receiver, 0, 0, contentOf(0)));
  call(Access::completeFromSender(*receiver, 0, "f0", Sha256::hex(contentOf(0))));
  EXPECT_THAT(failureOf(Access::completeTask(*receiver)),
              HasSubstr("Some files have not been fully received"));
  EXPECT_TRUE(controls("all_complete_ack").empty());
}

TEST_F(ReceiverWriteTest, APackOfFortyFilesIsAcknowledgedInBatchesOfThirtyTwo) {
  accept("w6", 40);
  Access::setSmallFileBatching(*receiver, true);
  std::vector<Bytes> contents;
  for (int i = 0; i < 40; ++i) contents.push_back(contentOf(i));
  std::vector<SmallFilePackEntry> entries;
  for (int i = 0; i < 40; ++i) {
    entries.push_back(
        {i, Sha256::hex(contents[static_cast<std::size_t>(i)]), contents[static_cast<std::size_t>(i)], {}});
  }
  call(Access::batchFrame(*receiver, encodeSmallFilePackFrame(entries)));
  auto batches = controls("file_complete_batch_ack");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at("fileIds").as_array().size(), 32u);
  // Packs send no progress.
  EXPECT_TRUE(controls("receive_progress").empty());
  call(Access::batchFrame(*receiver, encodeSmallFileBatchFlushFrame()));
  batches = controls("file_complete_batch_ack");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].at("fileIds").as_array().size(), 8u);
  EXPECT_EQ(batches[1].at("fileIds").as_array()[7].as_string(), "f39");
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(store->find("w6")->fileList()[static_cast<std::size_t>(i)].disposition, Disposition::completed);
  }
  EXPECT_EQ(readText(inbox() / "file39.txt"), "content-9!");
  // Each published file's fingerprint is remembered with the file's own size and time, and no part is left.
  for (int i : {0, 31, 32, 39}) {
    const TransferFile& file = fileAt(static_cast<std::size_t>(i));
    ASSERT_FALSE(file.fingerprint.empty()) << i;
    EXPECT_EQ(fingerprints.memoryRecord(file.localPath),
              (FingerprintRecord{file.localPath, 10, statPath(file.localPath).modifiedMs, file.fingerprint}))
        << i;
  }
  for (const auto& entry : std::filesystem::directory_iterator(inbox())) {
    EXPECT_EQ(entry.path().extension(), ".txt") << entry.path();
  }
  // Past 32 remembered, the fingerprints were written to the cache after the pack.
  EXPECT_EQ(fingerprints.unsavedCount(), 0u);
}

// A pack's parts are written together, in one job: still never through a link planted at a part's name, and
// never over bytes a part already holds. A fault fails the frame after the entries before it are applied.
TEST_F(ReceiverWriteTest, APacksPartsAreNeverWrittenThroughALinkNorOverBytesAPartHolds) {
  const std::string taskId = "w10";
  accept(taskId, 4);
  Access::setSmallFileBatching(*receiver, true);
  std::filesystem::create_directories(inbox());
  const std::filesystem::path outside = dir / "outside.txt";
  writeText(outside, "outside");
  std::filesystem::create_symlink(outside, inbox() / receivePartFileName("f1", taskId));
  const std::filesystem::path held = inbox() / receivePartFileName("f2", taskId);
  writeText(held, "XXXX");
  changeFile(2, {.localPath = held.string()});
  std::vector<Bytes> contents;
  std::vector<SmallFilePackEntry> entries;
  for (int i = 0; i < 4; ++i) contents.push_back(contentOf(i));
  for (int i = 0; i < 4; ++i) {
    entries.push_back(
        {i, Sha256::hex(contents[static_cast<std::size_t>(i)]), contents[static_cast<std::size_t>(i)], {}});
  }

  EXPECT_THAT(failureOf(Access::batchFrame(*receiver, encodeSmallFilePackFrame(entries))),
              HasSubstr("The resume offset for file2.txt was 0, expected 4"));
  EXPECT_EQ(readText(inbox() / "file0.txt"), "content-0!");
  EXPECT_EQ(readText(inbox() / "file1.txt"), "content-1!");
  EXPECT_EQ(readText(outside), "outside");
  EXPECT_EQ(readText(held), "XXXX");
  EXPECT_FALSE(pathExists(inbox() / "file2.txt"));
  EXPECT_FALSE(pathExists(inbox() / "file3.txt"));
}

TEST_F(ReceiverWriteTest, BatchFramesAndPacksOutsideTheRulesAreRefused) {
  accept("w7", 3);
  const Bytes a = contentOf(0);
  const Bytes b = contentOf(1);
  auto pack = [](std::vector<SmallFilePackEntry> entries) { return encodeSmallFilePackFrame(entries); };
  EXPECT_THAT(failureOf(Access::batchFrame(*receiver, pack({{0, Sha256::hex(a), a, {}}}))),
              HasSubstr("small_file_batch_not_enabled"));
  EXPECT_THAT(failureOf(Access::batchFrame(*receiver, encodeSmallFileCompleteFrame(0, Sha256::hex(a)))),
              HasSubstr("small_file_batch_not_enabled"));
  Access::setSmallFileBatching(*receiver, true);
  Access::setPreparedThrough(*receiver, 2);
  EXPECT_THAT(failureOf(Access::batchFrame(*receiver, encodeSmallFileCompleteFrame(2, Sha256::hex(a)))),
              HasSubstr("invalid_small_file_batch_index"));
  EXPECT_THAT(failureOf(Access::batchFrame(*receiver,
                                           pack({{0, Sha256::hex(toBytes("short")), toBytes("short"), {}}}))),
              HasSubstr("invalid_small_file_pack_entry"));
  // Out of order: the entry before the fault stays applied.
  EXPECT_THAT(failureOf(Access::batchFrame(*receiver,
                                           pack({{1, Sha256::hex(b), b, {}}, {0, Sha256::hex(a), a, {}}}))),
              HasSubstr("invalid_small_file_pack_index"));
  EXPECT_EQ(readText(inbox() / "file1.txt"), "content-1!");
  EXPECT_FALSE(pathExists(inbox() / "file0.txt"));
}

TEST_F(ReceiverWriteTest, AFileCompleteWithAMalformedDigestOrAFractionalIndexCompletesNothing) {
  accept("w8", 1);
  call(Access::payload(*receiver, 0, 0, contentOf(0)));
  const std::string upper = [] {
    std::string digest = Sha256::hex(contentOf(0));
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return digest;
  }();
  EXPECT_THAT(failureOf(Access::completeFromSender(*receiver, 0, "f0", upper)),
              HasSubstr("The file digest is invalid"));
  call(Access::controlPayload(*receiver, boost::json::object{{"type", "file_complete"},
                                                             {"taskId", "w8"},
                                                             {"fileIndex", 0.5},
                                                             {"fileId", "f0"},
                                                             {"sha256", Sha256::hex(contentOf(0))}}));
  EXPECT_NE(fileAt(0).disposition, Disposition::completed);
  EXPECT_FALSE(pathExists(inbox() / "file0.txt"));
  EXPECT_TRUE(controls("file_complete_ack").empty());
}

TEST_F(ReceiverWriteTest, AFileWrittenToItsEndStoresACheckpointUnlessSmallFilesAreBatched) {
  accept("w9", 2);
  call(Access::payload(*receiver, 0, 0, contentOf(0)));
  ASSERT_EQ(controls("checkpoint").size(), 1u);
  EXPECT_EQ(controls("checkpoint")[0].at("offset").as_int64(), 10);
  const TransferFile stored = store->find("w9")->fileList()[0];
  EXPECT_EQ(stored.disposition, Disposition::partial);
  EXPECT_EQ(stored.acknowledgedBytes, 10);

  Access::setSmallFileBatching(*receiver, true);
  call(Access::payload(*receiver, 1, 0, contentOf(1)));
  EXPECT_EQ(controls("checkpoint").size(), 1u);
  EXPECT_EQ(store->find("w9")->fileList()[1].acknowledgedBytes, 0);
}

// A part writer whose writes wait until the test opens the gate, then end as the gate says; it logs what
// happens to it, in order.
class GatedPartWriter final : public ReceivePartWriter {
 public:
  boost::asio::awaitable<void> writeFrom(ByteSpan bytes) override {
    events.push_back("write " + std::to_string(bytes.size()));
    const Completer<void> opened = gate;
    co_await opened.wait();
    events.push_back("written");
  }
  boost::asio::awaitable<void> flush() override {
    events.push_back("flush");
    co_return;
  }
  boost::asio::awaitable<void> close() override {
    events.push_back("close");
    co_return;
  }
  Completer<void> gate;
  std::vector<std::string> events;
};

constexpr std::int64_t kMiB = 1024 * 1024;

class ReceiverWriteInFlightTest : public ReceiverWriteTest {
 protected:
  // File 0 of a one-file task, 12 MiB long, written through the gated writer; its first 4 MiB are handed to
  // the writer, which holds them.
  void startFirstWrite(const std::string& taskId) {
    boost::json::object header = manifestHeader(taskId, hexDigest('a'), 1);
    header.at("files").as_array()[0].as_object()["size"] = 12 * kMiB;
    emit(transferRequest(kSender, std::move(header)));
    ASSERT_TRUE(receiver->pendingRequest.has_value());
    call(receiver->acceptPending(inbox().string()));
    ASSERT_TRUE(receiver->activeTask.has_value());
    Access::useSignalingControl(*receiver);
    Access::usePartWriter(*receiver, "f0", writer);
    runPastTheHeldWrite(Access::payload(*receiver, 0, 0, Bytes(4 * kMiB, 'a')));
    ASSERT_THAT(writer->events, ::testing::ElementsAre("write 4194304"));
  }
  // Runs `operation` to its end; unlike call(), without waiting for the held write.
  void runPastTheHeldWrite(boost::asio::awaitable<void> operation) {
    auto outcome = marrobel::testing::start(io, std::move(operation));
    for (int i = 0; i < 10000 && !outcome->done; ++i) {
      io.restart();
      if (io.poll() == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(outcome->done);
  }
  std::shared_ptr<GatedPartWriter> writer = std::make_shared<GatedPartWriter>();
};

TEST_F(ReceiverWriteInFlightTest, AFailedWriteEndsTheTaskWithItsTextAndNothingBehindItIsWritten) {
  startFirstWrite("wf1");
  // Reception goes on while the write is held: these bytes wait behind it.
  runPastTheHeldWrite(Access::payload(*receiver, 0, 4 * kMiB, Bytes(kMiB, 'b')));
  EXPECT_EQ(writer->events.size(), 1u);

  writer->gate.completeError(std::make_exception_ptr(FileSystemError("No space left", "part", 28)));
  settle();
  advance(200ms);
  // The session ends and closes the part; the megabyte behind the failed write never reaches it.
  EXPECT_THAT(writer->events, ::testing::ElementsAre("write 4194304", "close"));
  EXPECT_EQ(receiver->writtenBytes(), 0);
  EXPECT_TRUE(controls("checkpoint").empty());
  ASSERT_TRUE(receiver->activeTask.has_value());
  // A failed write leaves the task to be resumed elsewhere, as it always did.
  EXPECT_EQ(receiver->activeTask->status, Status::incomplete);
  EXPECT_EQ(receiver->activeTask->errorMessage.value_or(""), receiver_text::kWriteFailed);
}

TEST_F(ReceiverWriteInFlightTest, TheNextWriteStartsOnlyOnceTheOneBeforeItLanded) {
  startFirstWrite("wf2");
  auto next = marrobel::testing::start(io, Access::payload(*receiver, 0, 4 * kMiB, Bytes(4 * kMiB, 'b')));
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_FALSE(next->done);
  EXPECT_EQ(writer->events.size(), 1u);

  writer->gate.complete();
  settle();
  EXPECT_TRUE(next->done);
  EXPECT_THAT(writer->events, ::testing::ElementsAre("write 4194304", "written", "write 4194304", "written"));
  EXPECT_EQ(receiver->writtenBytes(), 8 * kMiB);
}

TEST_F(ReceiverWriteInFlightTest, ClosingTheSessionWaitsForTheWriteBeforeFlushingAndClosingThePart) {
  startFirstWrite("wf3");
  auto closed = marrobel::testing::start(io, TransferReceiverTestAccess::closePeer(*receiver));
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_FALSE(closed->done);
  EXPECT_THAT(writer->events, ::testing::ElementsAre("write 4194304"));

  writer->gate.complete();
  settle();
  EXPECT_TRUE(closed->done);
  EXPECT_THAT(writer->events, ::testing::ElementsAre("write 4194304", "written", "flush", "close"));
}

// Disposing starts the close; it runs as long as the write in flight does, and whoever destroys the receiver
// waits for its running handlers, so the close never resumes into a receiver already gone.
TEST_F(ReceiverWriteInFlightTest, ADisposedReceiversCloseRunsAsAHandlerUntilThePartIsClosed) {
  startFirstWrite("wf4");
  const std::size_t before = receiver->runningHandlers();
  receiver->dispose();
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_EQ(receiver->runningHandlers(), before + 1);
  EXPECT_THAT(writer->events, ::testing::ElementsAre("write 4194304"));

  writer->gate.complete();
  settle();
  EXPECT_EQ(receiver->runningHandlers(), 0u);
  EXPECT_THAT(writer->events, ::testing::ElementsAre("write 4194304", "written", "flush", "close"));
}

TEST(ReceiveCheckpointRule, StoresAtTheEndEvery128MiBOrEvery32MiBOnceFiveSecondsPassed) {
  constexpr std::int64_t MiB = 1024 * 1024;
  struct Row {
    std::int64_t acknowledged, size;
    Duration since;
    std::int64_t offset;
    bool expected;
  };
  const std::vector<Row> rows{
      {0, 100, 0s, 100, true},
      {0, 300 * MiB, 0s, 128 * MiB, true},
      {0, 300 * MiB, 0s, 128 * MiB - 1, false},
      {0, 40 * MiB, 4900ms, 32 * MiB, false},
      {0, 40 * MiB, 5s, 32 * MiB, true},
      {0, 40 * MiB, 5s, 32 * MiB - 1, false},
      {100 * MiB, 300 * MiB, 10s, 131 * MiB, false},
      {128 * MiB, 300 * MiB, 0s, 256 * MiB, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Access::shouldCheckpoint(row.acknowledged, row.size, row.since, row.offset), row.expected)
        << row.acknowledged << " " << row.size << " " << row.offset;
  }
}

}  // namespace
}  // namespace marrobel::receiving::testing
