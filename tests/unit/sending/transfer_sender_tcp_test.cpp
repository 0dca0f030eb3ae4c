// Direct TCP at the sender: the sender's session over a recording messenger and the manual clock, with a real
// LargeFileTcpServer on loopback as the receiving end and real source files in a temporary folder. One test
// runs the whole session through the send loop; the others call the sender's direct-TCP steps as the loop
// does, one at a time, on a session whose loop has not started.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/services/transport/large_file_tcp_client.hpp"
#include "app/services/transport/large_file_tcp_server.hpp"
#include "app/utils/errors.hpp"
#include "unit/hashing/hashing_test_support.hpp"
#include "unit/sending/sender_test_support.hpp"
#include "unit/transport/transport_test_support.hpp"

namespace marrobel::sending {

struct TransferSenderTestAccess::Tcp {
  static boost::asio::awaitable<bool> configure(TransferSender& sender,
                                                std::optional<boost::json::object> offer,
                                                std::string receiver) {
    co_return co_await sender.configureLargeFileTcp(offer, std::move(receiver));
  }
  static boost::asio::awaitable<bool> sendFile(TransferSender& sender, std::int64_t index,
                                               TransferFile file) {
    return sender.trySendFileOverTcp(index, std::move(file));
  }
  static boost::asio::awaitable<bool> sendPack(TransferSender& sender,
                                               std::vector<SmallFilePackEntry> entries) {
    return sender.trySendSmallFilePackOverTcp(std::move(entries));
  }
  static boost::asio::awaitable<void> drain(TransferSender& sender) { return sender.drainTcpReceipts(); }
  // Ends the direct-TCP session as the loop does after the last file.
  static boost::asio::awaitable<void> finish(TransferSender& sender) {
    std::shared_ptr<LargeFileTcpClient> client = sender.tcpClient;
    co_await client->finish();
  }
  static void readPackAhead(TransferSender& sender, std::int64_t start) { sender.startPackReadAhead(start); }
  static boost::asio::awaitable<std::vector<SmallFilePackEntry>> preparePack(TransferSender& sender,
                                                                             std::int64_t start) {
    const TransferTask task = *sender.activeTask;
    co_return co_await sender.prepareSmallFilePack(task, start);
  }
  static bool hasClient(const TransferSender& sender) { return sender.hasTcpClient(); }
  static bool clientPaused(const TransferSender& sender) { return sender.tcpClient->paused(); }
  static std::size_t pendingReceipts(const TransferSender& sender) {
    return sender.tcpReceiptHandlings.size();
  }
  static std::int64_t bytesSent(const TransferSender& sender) { return sender.tcpBytesSent; }
  static std::int64_t loopSentBytes(const TransferSender& sender) { return sender.sentBytes; }
  static bool usedDirectTcp(const TransferSender& sender) { return sender.usedDirectTcp; }
  static bool directTcpControl(const TransferSender& sender) { return sender.directTcpControl; }
  static bool batchMode(const TransferSender& sender) { return sender.batchMode; }
  static bool heldByPause(const TransferSender& sender) { return sender.tcpPauseWaiter.has_value(); }
  // What the answer's direct-TCP path sets up before it starts the send loop.
  static void controlOverSignaling(TransferSender& sender) {
    sender.responseTimer.cancel();
    sender.awaitingReceiverResponse = false;
    sender.chosenTransport = "direct_tcp";
    sender.directTcpControl = true;
    sender.batchMode = true;
  }
  // A local pause or resume as the pause path makes it.
  static void pauseLocally(TransferSender& sender, bool paused) {
    sender.pausedLocally = paused;
    sender.setTcpPaused(paused);
  }
};

}  // namespace marrobel::sending

namespace marrobel::testing {
namespace {

using Tcp = TransferSenderTestAccess::Tcp;
constexpr std::int64_t kMiB = 1024 * 1024;
const std::string kMismatch = "The completed-file confirmation does not match the manifest";

class SenderTcpTest : public SenderTest {
 protected:
  // A task to the receiver whose files are real files of the given sizes.
  TransferTask taskWithFiles(const std::string& taskId, const std::vector<std::int64_t>& sizes) {
    TransferTask task = senderTask(taskId, static_cast<int>(sizes.size()));
    std::vector<TransferFile> files = task.fileList().toVector();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      contents.push_back(patternBytes(static_cast<std::size_t>(sizes[i]), i + 1));
      files[i].localPath = (dir / files[i].name).string();
      files[i].size = sizes[i];
      files[i].modifiedAt = 0;
      writeBytes(files[i].localPath, contents[i]);
    }
    task.files = makeTransferFileList(std::move(files));
    return TransferManifest::lock(task, task.createdAt);
  }

  // A listener on loopback for the task, accepting the sender from loopback only.
  void bindServer(const std::string& taskId) {
    LargeFileTcpServerCallbacks callbacks = receiver.callbacks();
    if (onData) {
      callbacks.onFileData = [this, inner = callbacks.onFileData](std::int64_t index, std::int64_t offset,
                                                                  ByteSpan bytes) {
        onData(offset);
        return inner(index, offset, bytes);
      };
    }
    LargeFileTcpServer::Options options;
    options.bindAddress = "127.0.0.1";
    server = LargeFileTcpServer::bind(core.get_executor(), clock, "127.0.0.1", taskId, std::move(callbacks),
                                      options);
  }

  // The session up to the receiver's acceptance of the whole task with `offer` under "directTcpV5", the
  // receiver's authenticated connection coming from loopback.
  void acceptWithOffer(const TransferTask& task, std::optional<boost::json::object> offer) {
    messenger.addresses[kReceiver] = "127.0.0.1";
    messenger.openConnections.insert(kReceiver);
    storeAndStart(task);
    emit(delivered(task.taskId));
    const auto count = static_cast<std::int64_t>(task.fileList().size());
    TransferResponse response = acceptance(task.taskId, emptyPlan(*sender->activeTask, 0, count).toJson());
    response.directTcpV5 = std::move(offer);
    emit(std::move(response));
  }

  // The session as the answer with `offer` leaves it, every file prepared, without its send loop: the tests
  // take the loop's steps themselves.
  void prepareWithOffer(const TransferTask& task, const boost::json::object& offer) {
    messenger.addresses[kReceiver] = "127.0.0.1";
    messenger.openConnections.insert(kReceiver);
    storeAndStart(task);
    emit(delivered(task.taskId));
    const auto count = static_cast<std::int64_t>(task.fileList().size());
    await(TransferSenderTestAccess::applyReceiverPlan(*sender, emptyPlan(*sender->activeTask, 0, count)));
    if (await(Tcp::configure(*sender, offer, kReceiver))) Tcp::controlOverSignaling(*sender);
  }

  // A session of the task sending to the bound server, its loop's steps left to the test.
  void startSession(const std::vector<std::int64_t>& sizes) {
    task = taskWithFiles("task-tcp", sizes);
    bindServer(task.taskId);
    prepareWithOffer(task, server->offer().toJson());
    ASSERT_TRUE(Tcp::hasClient(*sender));
  }

  TransferFile file(std::size_t index) const { return sender->activeTask->fileList()[index]; }

  // A port nothing listens on.
  int refusingPort() {
    boost::asio::ip::tcp::acceptor probe(core, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
  }

  std::string received(std::int64_t index) { return test::sha256Hex(receiver.files[index]); }
  std::string expected(std::size_t index) const { return test::sha256Hex(contents[index]); }

  TransferTask task;
  std::vector<Bytes> contents;
  test::FakeReceiver receiver;
  // Called with the offset of each data step the receiver takes, before it takes it.
  std::function<void(std::int64_t offset)> onData;
  std::unique_ptr<LargeFileTcpServer> server;
};

TEST_F(SenderTcpTest, AnAnswerWithAnOfferRunsTheWholeTransferOverDirectTcpControlledOverSignaling) {
  task = taskWithFiles("task-tcp", {5 * kMiB + 3, 1000, 0, 4096, 3 * kMiB});
  bindServer(task.taskId);
  acceptWithOffer(task, server->offer().toJson());
  EXPECT_EQ(TransferSenderTestAccess::chosenTransport(*sender), "direct_tcp");
  EXPECT_TRUE(Tcp::directTcpControl(*sender));
  EXPECT_TRUE(Tcp::batchMode(*sender));

  // The send loop sends every file over the connection and then asks for the receiver's confirmation of
  // the whole task over signaling.
  const auto allCompleteSent = [&] {
    for (const auto& sent : messenger.sentOf("transfer_control")) {
      if (sent.message.at("control").as_object().at("type") == "all_complete") return true;
    }
    return false;
  };
  ASSERT_TRUE(runUntil(core, allCompleteSent));
  EXPECT_TRUE(receiver.ended);
  EXPECT_EQ(stored(task.taskId).status, TransferTaskStatus::saving);
  // The loop's byte count (which the rate and the monitor read) took every byte sent over the connection.
  EXPECT_EQ(Tcp::loopSentBytes(*sender), 8 * kMiB + 3 + 1000 + 4096);
  EXPECT_TRUE(Tcp::usedDirectTcp(*sender));
  TransferControl acknowledgement = fromReceiver(TransferControl{});
  acknowledgement.taskId = task.taskId;
  acknowledgement.controlType = "all_complete_ack";
  acknowledgement.control = boost::json::object{{"type", "all_complete_ack"}, {"taskId", task.taskId}};
  emit(acknowledgement);
  ASSERT_TRUE(runUntil(core, [&] { return stored(task.taskId).status == TransferTaskStatus::completed; }));

  // The big files went as files, the small ones in one pack, each byte for byte.
  EXPECT_EQ(received(0), expected(0));
  EXPECT_EQ(received(4), expected(4));
  ASSERT_EQ(receiver.packs.size(), 1u);
  const SmallFileBatchFrame pack = decodeSmallFileBatchFrame(ByteSpan(receiver.packs[0]));
  ASSERT_EQ(pack.entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pack.entries[i].fileIndex, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(test::sha256Hex(pack.entries[i].bytes), expected(i + 1));
  }
  for (const TransferFile& file : stored(task.taskId).fileList()) {
    EXPECT_EQ(file.disposition, TransferFileDisposition::completed) << file.name;
    EXPECT_EQ(file.acknowledgedBytes, file.size) << file.name;
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(stored(task.taskId).fileList()[i].sha256, expected(i)) << i;
  }
  // Every control message went over signaling; no data connection was made.
  EXPECT_TRUE(messenger.sentOf("signal").empty());
}

TEST_F(SenderTcpTest, FilesAndAPackArriveWholeAndAreRecordedWithTheReceiversDigests) {
  startSession({5 * kMiB + 3, 1000, 0, 4096});
  ASSERT_TRUE(await(Tcp::sendFile(*sender, 0, file(0))));

  // Files 1 to 3 as one pack, as the loop prepares it.
  std::vector<SmallFilePackEntry> entries;
  for (std::size_t i = 1; i <= 3; ++i) {
    entries.push_back({static_cast<std::int64_t>(i), expected(i), ByteSpan(contents[i]), nullptr});
  }
  ASSERT_TRUE(await(Tcp::sendPack(*sender, entries)));
  await(Tcp::drain(*sender));
  await(Tcp::finish(*sender));

  // What the receiver got.
  EXPECT_EQ(received(0), expected(0));
  ASSERT_EQ(receiver.packs.size(), 1u);
  const SmallFileBatchFrame pack = decodeSmallFileBatchFrame(ByteSpan(receiver.packs[0]));
  ASSERT_EQ(pack.entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pack.entries[i].fileIndex, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(test::sha256Hex(pack.entries[i].bytes), expected(i + 1));
  }
  EXPECT_TRUE(receiver.ended);

  // What the sender holds and stored: the big file received with the receiver's digest, the packed ones
  // completed with theirs, every byte counted.
  const TransferTask stored = this->stored(task.taskId);
  for (const TransferTask& held : {*sender->activeTask, stored}) {
    const auto& files = held.fileList();
    EXPECT_EQ(files[0].disposition, TransferFileDisposition::received);
    EXPECT_EQ(files[0].sha256, expected(0));
    EXPECT_EQ(files[0].acknowledgedBytes, 5 * kMiB + 3);
    for (std::size_t i = 1; i <= 3; ++i) {
      EXPECT_EQ(files[i].disposition, TransferFileDisposition::completed);
      EXPECT_EQ(files[i].sha256, expected(i));
      EXPECT_EQ(files[i].acknowledgedBytes, files[i].size);
      EXPECT_FALSE(files[i].skipped);
    }
  }
  EXPECT_EQ(Tcp::bytesSent(*sender), 5 * kMiB + 3 + 1000 + 0 + 4096);
}

// The next pack's files are read while the pack before it is on its way; the pack made next takes what was
// read only when it holds exactly those files, however the task changed meanwhile.
TEST_F(SenderTcpTest, APackTakesTheFilesReadAheadOnlyWhenItHoldsExactlyThoseFiles) {
  startSession(std::vector<std::int64_t>(70, 100));
  const auto check = [&](const std::vector<SmallFilePackEntry>& entries, std::size_t first,
                         std::size_t count) {
    ASSERT_EQ(entries.size(), count);
    for (std::size_t k = 0; k < count; ++k) {
      EXPECT_EQ(entries[k].fileIndex, static_cast<std::int64_t>(first + k));
      EXPECT_EQ(entries[k].sha256, expected(first + k));
      EXPECT_EQ(test::sha256Hex(entries[k].bytes), expected(first + k));
    }
  };
  Tcp::readPackAhead(*sender, 0);
  check(await(Tcp::preparePack(*sender, 0)), 0, 32);

  Tcp::readPackAhead(*sender, 32);
  check(await(Tcp::preparePack(*sender, 33)), 33, 32);

  // A file reported whole by the receiver after the read ends the pack before it.
  Tcp::readPackAhead(*sender, 32);
  std::vector<TransferFile> files = sender->activeTask->fileList().toVector();
  files[40] =
      files[40].copyWith({.acknowledgedBytes = 100, .disposition = TransferFileDisposition::completed});
  sender->activeTask = sender->activeTask->copyWith({.files = makeTransferFileList(std::move(files))});
  check(await(Tcp::preparePack(*sender, 32)), 32, 8);

  // A read nobody takes is waited for when the next pack reads its own.
  Tcp::readPackAhead(*sender, 41);
  check(await(Tcp::preparePack(*sender, 60)), 60, 10);
}

TEST_F(SenderTcpTest, PackedFilesAreRecordedAtOnceThenAtMostEveryQuarterSecondAndAtTheDrain) {
  startSession({100, 200, 300, 400, 500});
  const auto sendPack = [&](std::size_t index) {
    ASSERT_TRUE(await(Tcp::sendPack(
        *sender, {{static_cast<std::int64_t>(index), expected(index), ByteSpan(contents[index]), nullptr}})));
  };
  const auto completed = [&](const TransferTask& held) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < held.fileList().size(); ++i) {
      if (held.fileList()[i].disposition == TransferFileDisposition::completed) out.push_back(i);
    }
    return out;
  };
  using Files = std::vector<std::size_t>;

  sendPack(0);  // the first pack of the session: at once
  EXPECT_EQ(completed(*sender->activeTask), Files({0}));
  sendPack(1);  // within the quarter second: held
  EXPECT_EQ(completed(*sender->activeTask), Files({0}));
  advance(std::chrono::milliseconds(250));
  sendPack(2);  // a quarter second on: the held pack and this one
  EXPECT_EQ(completed(*sender->activeTask), Files({0, 1, 2}));
  // The store write runs beside the next packs.
  await(store->database().query("SELECT 1", {}));
  EXPECT_EQ(completed(stored(task.taskId)), Files({0, 1, 2}));
  sendPack(3);
  EXPECT_EQ(completed(*sender->activeTask), Files({0, 1, 2}));
  await(Tcp::drain(*sender));  // before the end of the transfer: everything
  EXPECT_EQ(completed(*sender->activeTask), Files({0, 1, 2, 3}));
  EXPECT_EQ(completed(stored(task.taskId)), Files({0, 1, 2, 3}));
  EXPECT_EQ(sender->activeTask->fileList()[3].sha256, expected(3));
  // Counted as they went, recorded or not.
  EXPECT_EQ(Tcp::bytesSent(*sender), 100 + 200 + 300 + 400);

  // A pack whose session ends before it is recorded stays out of the task: the receiver's next plan
  // reports the file.
  sendPack(4);
  await(sender->startOrResume(*sender->activeTask));
  EXPECT_EQ(completed(*sender->activeTask), Files({0, 1, 2, 3}));
  EXPECT_EQ(completed(stored(task.taskId)), Files({0, 1, 2, 3}));
}

TEST_F(SenderTcpTest, AFileResumedAt4MiBSendsOnlyTheRestAndFinishesWithTheWholeDigest) {
  startSession({6 * kMiB + 17});
  // The receiver holds the first 4 MiB already.
  receiver.files[0] = Bytes(contents[0].begin(), contents[0].begin() + 4 * kMiB);
  std::string digestInFinish;
  receiver.digestOverride = [&](std::int64_t index, const std::string& senderSha256) {
    digestInFinish = senderSha256;
    return test::sha256Hex(receiver.files[index]);
  };
  const TransferFile resumed = file(0).copyWith({.acknowledgedBytes = 4 * kMiB});

  ASSERT_TRUE(await(Tcp::sendFile(*sender, 0, resumed)));
  await(Tcp::drain(*sender));

  ASSERT_FALSE(receiver.events.empty());
  EXPECT_EQ(receiver.events[0], "start 0 4194304 6291473");
  EXPECT_EQ(receiver.networkBytes, 2 * kMiB + 17);
  EXPECT_EQ(Tcp::bytesSent(*sender), 2 * kMiB + 17);
  EXPECT_EQ(digestInFinish, expected(0));
  EXPECT_EQ(received(0), expected(0));
  EXPECT_EQ(sender->activeTask->fileList()[0].sha256, expected(0));
  EXPECT_EQ(sender->activeTask->fileList()[0].disposition, TransferFileDisposition::received);
}

TEST_F(SenderTcpTest, TheNinthFileWaitsForTheOldestReceipt) {
  startSession(std::vector<std::int64_t>(9, 1024));
  // The receiver verifies nothing until the test lets it.
  receiver.finishGate.emplace();
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(await(Tcp::sendFile(*sender, static_cast<std::int64_t>(i), file(i))));
  }
  EXPECT_EQ(Tcp::pendingReceipts(*sender), 8u);

  auto ninth = start(core, Tcp::sendFile(*sender, 8, file(8)));
  // The sender took the oldest handling off and waits for it before it opens the ninth source.
  ASSERT_TRUE(runUntil(core, [&] { return Tcp::pendingReceipts(*sender) == 7; }));
  core.restart();
  core.poll();
  EXPECT_FALSE(ninth->done);
  for (const auto& event : receiver.events) EXPECT_NE(event, "start 8 0 1024");

  receiver.finishGate->complete();
  receiver.finishGate.reset();
  ASSERT_TRUE(runUntil(core, [&] { return ninth->done; }));
  ASSERT_FALSE(ninth->error);
  EXPECT_TRUE(*ninth->value);
  await(Tcp::drain(*sender));
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(received(static_cast<std::int64_t>(i)), expected(i));
    EXPECT_EQ(sender->activeTask->fileList()[i].disposition, TransferFileDisposition::received);
  }
}

TEST_F(SenderTcpTest, ARefusedPortGivesUpDirectTcpForTheSessionWithoutAByteSent) {
  task = taskWithFiles("task-refused", {2000});
  const LargeFileTcpOffer offer{refusingPort(), Bytes(32, 7)};
  struct Case {
    std::string name;
    bool pack;
  };
  // Each row is a new session of the same task.
  for (const Case& row : {Case{"file", false}, Case{"pack", true}}) {
    SCOPED_TRACE(row.name);
    prepareWithOffer(task, offer.toJson());
    ASSERT_TRUE(Tcp::hasClient(*sender));

    bool sent = true;
    if (row.pack) {
      sent = await(Tcp::sendPack(*sender, {{0, expected(0), ByteSpan(contents[0]), nullptr}}));
    } else {
      sent = await(Tcp::sendFile(*sender, 0, file(0)));
    }
    // The data channel, where there is one, takes the file; without one the loop interrupts the transfer.
    EXPECT_FALSE(sent);
    EXPECT_FALSE(Tcp::hasClient(*sender));
    EXPECT_EQ(Tcp::bytesSent(*sender), 0);
    EXPECT_EQ(file(0).disposition, TransferFileDisposition::pending);
    // Every later call of the session finds no client.
    EXPECT_FALSE(await(Tcp::sendFile(*sender, 0, file(0))));
  }
}

TEST_F(SenderTcpTest, OnlyTheAddressOfTheReceiversAuthenticatedConnectionGetsAConnection) {
  task = taskWithFiles("task-address", {100});
  bindServer(task.taskId);
  const boost::json::object goodOffer = server->offer().toJson();
  boost::json::object badKey = goodOffer;
  badKey["key"] = "c2hvcnQ";
  boost::json::object badPort = goodOffer;
  badPort["port"] = 70000;

  struct Case {
    std::string name;
    std::optional<std::string> address;  // the peer's address as any record gives it
    bool authenticated;                  // an authenticated open connection comes from it
    std::optional<boost::json::object> offer;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"known only from discovery", "127.0.0.1", false, goodOffer, false},
      {"no address at all", std::nullopt, false, goodOffer, false},
      {"no offer", "127.0.0.1", true, std::nullopt, false},
      {"a key of another length", "127.0.0.1", true, badKey, false},
      {"a port out of range", "127.0.0.1", true, badPort, false},
      {"authenticated with a valid offer", "127.0.0.1", true, goodOffer, true},
  };
  messenger.addresses.clear();
  messenger.openConnections.clear();
  storeAndStart(task);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    messenger.addresses.erase(kReceiver);
    messenger.openConnections.erase(kReceiver);
    if (row.address) messenger.addresses[kReceiver] = *row.address;
    if (row.authenticated) messenger.openConnections.insert(kReceiver);
    EXPECT_EQ(await(Tcp::configure(*sender, row.offer, kReceiver)), row.configured);
    EXPECT_EQ(Tcp::hasClient(*sender), row.configured);
    // Without a client the loop never tries direct TCP: no connection and no file data.
    if (!row.configured) {
      EXPECT_FALSE(await(Tcp::sendFile(*sender, 0, file(0))));
    }
  }
  EXPECT_EQ(server->connectionsAccepted(), 0u);
  EXPECT_TRUE(receiver.events.empty());
}

TEST_F(SenderTcpTest, ASecondOfferKeepsTheClientTheSessionSendsThrough) {
  startSession({3000, 3000});
  ASSERT_TRUE(await(Tcp::sendFile(*sender, 0, file(0))));

  // Another listener offered later (as a receiver_ready would): the session keeps its connection.
  test::FakeReceiver other;
  LargeFileTcpServer::Options options;
  options.bindAddress = "127.0.0.1";
  auto otherServer = LargeFileTcpServer::bind(core.get_executor(), clock, "127.0.0.1", task.taskId,
                                              other.callbacks(), options);
  EXPECT_TRUE(await(Tcp::configure(*sender, otherServer->offer().toJson(), kReceiver)));
  ASSERT_TRUE(await(Tcp::sendFile(*sender, 1, file(1))));
  await(Tcp::drain(*sender));

  EXPECT_EQ(received(0), expected(0));
  EXPECT_EQ(received(1), expected(1));
  EXPECT_EQ(otherServer->connectionsAccepted(), 0u);
  await(otherServer->close());
}

TEST_F(SenderTcpTest, AReceiptAfterANewSessionOfTheTaskChangesNothing) {
  startSession({4000});
  receiver.finishGate.emplace();
  ASSERT_TRUE(await(Tcp::sendFile(*sender, 0, file(0))));

  // The user starts the task again before the receiver confirmed the file.
  await(sender->startOrResume(*sender->activeTask));
  EXPECT_FALSE(Tcp::hasClient(*sender));
  EXPECT_EQ(Tcp::pendingReceipts(*sender), 0u);
  receiver.finishGate->complete();
  // The receiver verifies the file (or finds the connection gone), and the sender has its turn.
  ASSERT_TRUE(runUntil(
      core, [&] { return receiver.events.back() == "finish 0" || !receiver.sessionErrors.empty(); }));
  advance(std::chrono::milliseconds(1));

  const TransferFile held = sender->activeTask->fileList()[0];
  EXPECT_EQ(held.disposition, TransferFileDisposition::pending);
  EXPECT_EQ(held.acknowledgedBytes, 0);
  EXPECT_TRUE(held.sha256.empty());
  EXPECT_EQ(stored(task.taskId).fileList()[0].disposition, TransferFileDisposition::pending);
}

TEST_F(SenderTcpTest, AReceiptForAFileTheTaskDoesNotHoldFailsTheDrain) {
  startSession({500});
  TransferFile stranger = file(0);
  stranger.id = "not-in-this-task";
  ASSERT_TRUE(await(Tcp::sendFile(*sender, 0, stranger)));
  try {
    await(Tcp::drain(*sender));
    FAIL() << "the drain should fail";
  } catch (const FormatError& error) {
    EXPECT_EQ(error.code(), kMismatch);
  }
  EXPECT_EQ(sender->activeTask->fileList()[0].disposition, TransferFileDisposition::pending);
}

TEST_F(SenderTcpTest, APauseHoldsTheStreamUntilResumeAndTheEndOfTheSessionStopsIt) {
  startSession({3 * kMiB, 1000});
  // Configured while paused, the client starts paused; the first file holds before its start record.
  Tcp::pauseLocally(*sender, true);
  EXPECT_TRUE(Tcp::clientPaused(*sender));
  auto first = start(core, Tcp::sendFile(*sender, 0, file(0)));
  ASSERT_TRUE(runUntil(core, [&] { return Tcp::heldByPause(*sender); }));
  core.restart();
  core.poll();
  EXPECT_FALSE(first->done);
  EXPECT_TRUE(receiver.events.empty());
  EXPECT_EQ(receiver.networkBytes, 0);

  Tcp::pauseLocally(*sender, false);
  EXPECT_FALSE(Tcp::clientPaused(*sender));
  ASSERT_TRUE(runUntil(core, [&] { return first->done; }));
  ASSERT_FALSE(first->error);
  await(Tcp::drain(*sender));
  EXPECT_EQ(received(0), expected(0));

  // Paused again, then the receiver cancels: the session's release closes the client, and the held file
  // fails without a byte of it sent.
  Tcp::pauseLocally(*sender, true);
  auto second = start(core, Tcp::sendFile(*sender, 1, file(1)));
  ASSERT_TRUE(runUntil(core, [&] { return Tcp::heldByPause(*sender); }));
  TaskControl cancel = fromReceiver(TaskControl{});
  cancel.taskId = task.taskId;
  cancel.action = "cancel";
  emit(cancel);
  ASSERT_TRUE(runUntil(core, [&] { return second->done; }));
  ASSERT_TRUE(second->error);
  try {
    std::rethrow_exception(second->error);
  } catch (const LargeFileTcpSendException& error) {
    EXPECT_TRUE(error.connected());
    EXPECT_EQ(error.bytesSent(), 0);
  }
  EXPECT_TRUE(TransferSenderTestAccess::sessionClosed(*sender));
  EXPECT_EQ(sender->activeTask->status, TransferTaskStatus::incomplete);
  EXPECT_EQ(receiver.events.back(), "finish 0");
}

TEST_F(SenderTcpTest, APauseInTheMiddleOfAFileHoldsItsRemainingRecords) {
  // The sender's user pauses once the receiver has taken the file's first bytes.
  onData = [this](std::int64_t offset) {
    if (offset == 0) Tcp::pauseLocally(*sender, true);
  };
  startSession({64 * kMiB});
  auto sending = start(core, Tcp::sendFile(*sender, 0, file(0)));
  ASSERT_TRUE(runUntil(core, [&] { return Tcp::heldByPause(*sender); }));
  // Whatever was on its way arrives; then nothing more.
  const auto settled = [&] {
    const std::int64_t before = receiver.networkBytes;
    for (int turn = 0; turn < 50; ++turn) {
      core.restart();
      core.run_for(std::chrono::milliseconds(2));
    }
    return receiver.networkBytes == before;
  };
  ASSERT_TRUE(runUntil(core, settled));
  EXPECT_LT(receiver.networkBytes, 64 * kMiB);
  EXPECT_LT(Tcp::bytesSent(*sender), 64 * kMiB);
  EXPECT_FALSE(sending->done);

  Tcp::pauseLocally(*sender, false);
  ASSERT_TRUE(runUntil(core, [&] { return sending->done; }));
  ASSERT_FALSE(sending->error);
  await(Tcp::drain(*sender));
  EXPECT_EQ(received(0), expected(0));
  EXPECT_EQ(Tcp::bytesSent(*sender), 64 * kMiB);
}

}  // namespace
}  // namespace marrobel::testing
