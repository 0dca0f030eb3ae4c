// The direct-TCP client against the direct-TCP server on loopback.

#include "transport_test_support.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "app/models/small_file_batch_frame.hpp"
#include "app/services/transport/large_file_tcp_connection.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel::test {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

class DirectTcpLoopback : public LoopbackTest {
 protected:
  FakeReceiver receiver;
  std::unique_ptr<LargeFileTcpServer> server;
  std::unique_ptr<LargeFileTcpClient> client;

  void SetUp() override {
    LargeFileTcpServer::Options options;
    options.bindAddress = "127.0.0.1";
    server = LargeFileTcpServer::bind(io.get_executor(), clock, "127.0.0.1", "task-42", receiver.callbacks(),
                                      options);
    client = std::make_unique<LargeFileTcpClient>(io.get_executor(), clock, "127.0.0.1", server->offer(),
                                                  "task-42", sha256);
  }

  void TearDown() override {
    if (client) await(client->close());
    if (server) await(server->close());
  }

  std::shared_ptr<Outcome<TcpFileReceipt>> startFile(std::int64_t index, std::shared_ptr<const Bytes> data,
                                                     std::int64_t offset = 0) {
    return start(client->enqueueFile(memorySource(index, std::move(data), offset)));
  }
};

TEST_F(DirectTcpLoopback, PipelinedFilesOfEverySizeArriveWhole) {
  // Sizes around the 4 MiB record limit, an empty file and one that spans several records.
  const std::vector<std::size_t> sizes = {0, 1, 4 * MiB, 4 * MiB + 1, 9 * MiB + 7, 100 * 1024};
  std::vector<std::shared_ptr<const Bytes>> data;
  std::vector<TcpFileReceipt> receipts;
  std::int64_t sent = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    data.push_back(std::make_shared<const Bytes>(patternBytes(sizes[i], static_cast<std::uint32_t>(i))));
    auto source = memorySource(static_cast<std::int64_t>(i), data.back());
    source.onBytesSent = [&sent](std::int64_t n) { sent += n; };
    receipts.push_back(await(client->enqueueFile(std::move(source))));
    EXPECT_EQ(receipts.back().expectedSha256(), sha256Hex(*data.back()));
  }
  await(client->finish());
  EXPECT_TRUE(receiver.ended);
  EXPECT_FALSE(client->isConnected());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(receiver.files[static_cast<std::int64_t>(i)], *data[i]) << "file " << i;
    EXPECT_TRUE(receipts[i].isAcknowledged());
    EXPECT_EQ(await(receipts[i].acknowledged()), sha256Hex(*data[i]));
  }
  std::int64_t total = 0;
  for (auto s : sizes) total += static_cast<std::int64_t>(s);
  EXPECT_EQ(sent, total);
  EXPECT_EQ(receiver.networkBytes, total);
  EXPECT_EQ(receiver.events.front(), "start 0 0 0");
  EXPECT_EQ(receiver.events.back(), "end");
  EXPECT_EQ(server->pendingReceiveBytes(), 0);
  EXPECT_TRUE(receiver.sessionErrors.empty());
  // The listener authenticates one session in its life: the client cannot be used again either.
  auto again = startFile(9, std::make_shared<const Bytes>(Bytes(3)));
  ASSERT_TRUE(runUntil([&] { return again->done; }));
  EXPECT_EQ(causeText(again->error), "SocketException: large file TCP client is closed");
}

TEST_F(DirectTcpLoopback, PacksWaitForEarlierFilesAndAreAcknowledged) {
  const auto first = std::make_shared<const Bytes>(patternBytes(3 * MiB, 1));
  const Bytes small = toBytes("tiny file");
  const Bytes frame = encodeSmallFilePackFrame(
      {{1, sha256Hex(small), small, nullptr}, {2, sha256Hex(Bytes()), ByteSpan(), nullptr}});
  receiver.finishGate.emplace();
  auto file = startFile(0, first);
  ASSERT_TRUE(runUntil([&] { return file->done; }));
  auto pack = start(client->sendPack(frame));
  // The pack waits for the earlier file's receipt, which the held finish keeps from coming.
  ASSERT_TRUE(runUntil([&] { return client->networkWaits() == 1 && receiver.events.size() == 1; }));
  EXPECT_FALSE(pack->done);
  EXPECT_TRUE(receiver.packs.empty());
  receiver.finishGate->complete();
  receiver.finishGate.reset();
  ASSERT_TRUE(runUntil([&] { return pack->done; }));
  ASSERT_FALSE(pack->error) << causeText(pack->error);
  ASSERT_EQ(receiver.packs.size(), 1u);
  EXPECT_EQ(receiver.packs[0], frame);
  EXPECT_EQ(receiver.events, (std::vector<std::string>{"start 0 0 3145728", "finish 0",
                                                       "pack " + std::to_string(frame.size())}));
  // The largest pack frame passes; one byte more is refused before anything is sent.
  const Bytes largest(kLargeFileTcpMaxChunkBytes, 0x42);
  await(client->sendPack(largest));
  EXPECT_EQ(receiver.packs.back().size(), largest.size());
  await(client->finish());
  EXPECT_EQ(receiver.networkBytes, 3 * MiB + static_cast<std::int64_t>(frame.size() + largest.size()));
}

TEST_F(DirectTcpLoopback, OversizedPackFailsBeforeConnecting) {
  const Bytes tooLarge(kLargeFileTcpMaxChunkBytes + 1, 0);
  auto pack = start(client->sendPack(tooLarge));
  ASSERT_TRUE(runUntil([&] { return pack->done; }));
  try {
    std::rethrow_exception(pack->error);
  } catch (const LargeFileTcpSendException& e) {
    EXPECT_EQ(errorText(e.cause()), "FormatException: invalid_large_file_tcp_pack");
    EXPECT_FALSE(e.connected());
    EXPECT_EQ(e.bytesSent(), 0);
  }
  EXPECT_TRUE(receiver.events.empty());
}

TEST_F(DirectTcpLoopback, ResumesAtAnOffsetAndAtTheEnd) {
  const auto partial = std::make_shared<const Bytes>(patternBytes(5 * MiB + 11, 7));
  const auto whole = std::make_shared<const Bytes>(patternBytes(1000, 8));
  receiver.files[0] = Bytes(partial->begin(), partial->begin() + 3 * MiB);
  receiver.files[1] = *whole;
  int checkpoints = 0;
  auto resumed = memorySource(0, partial, 3 * MiB);
  auto provider = resumed.resumeHashProvider;
  resumed.resumeHashProvider = [&checkpoints, provider](ResumeHashCheckpoint checkpoint) {
    ++checkpoints;
    return provider(std::move(checkpoint));
  };
  std::int64_t sent = 0;
  resumed.onBytesSent = [&sent](std::int64_t n) { sent += n; };
  auto receipt = await(client->enqueueFile(std::move(resumed)));
  EXPECT_EQ(receipt.expectedSha256(), sha256Hex(*partial));  // the whole file's digest
  EXPECT_EQ(sent, static_cast<std::int64_t>(partial->size()) - 3 * MiB);
  EXPECT_EQ(checkpoints, 1);
  await(client->enqueueFile(memorySource(1, whole, 1000)));  // offset == size: start then finish
  await(client->finish());
  EXPECT_EQ(receiver.files[0], *partial);
  EXPECT_EQ(receiver.files[1], *whole);
  EXPECT_EQ(receiver.events, (std::vector<std::string>{"start 0 3145728 5242891", "finish 0",
                                                       "start 1 1000 1000", "finish 1", "end"}));
  EXPECT_EQ(receiver.networkBytes, sent);
}

TEST_F(DirectTcpLoopback, InvalidSourcesAndDuplicatesAreRefused) {
  auto noProvider = memorySource(0, std::make_shared<const Bytes>(Bytes(10)), 5);
  noProvider.resumeHashProvider = nullptr;
  auto outcome = start(client->enqueueFile(std::move(noProvider)));
  ASSERT_TRUE(runUntil([&] { return outcome->done; }));
  EXPECT_EQ(causeText(outcome->error), "FormatException: invalid_large_file_tcp_source");
}

TEST_F(DirectTcpLoopback, DuplicateIndexInFlightFails) {
  receiver.finishGate.emplace();
  await(client->enqueueFile(memorySource(3, std::make_shared<const Bytes>(Bytes(10)))));
  auto second = startFile(3, std::make_shared<const Bytes>(Bytes(10)));
  ASSERT_TRUE(runUntil([&] { return second->done; }));
  EXPECT_EQ(causeText(second->error), "FormatException: duplicate_large_file_tcp_index");
  receiver.finishGate->complete();
}

TEST_F(DirectTcpLoopback, SourceThatEndsEarlyFailsWithBytesCounted) {
  auto data = std::make_shared<const Bytes>(patternBytes(6 * MiB, 3));
  auto source = memorySource(0, data);
  source.size = 7 * MiB;  // claims more than it holds
  auto outcome = start(client->enqueueFile(std::move(source)));
  ASSERT_TRUE(runUntil([&] { return outcome->done; }));
  try {
    std::rethrow_exception(outcome->error);
  } catch (const LargeFileTcpSendException& e) {
    EXPECT_EQ(errorText(e.cause()), "FileSystemException: large file source ended early");
    EXPECT_TRUE(e.connected());
    EXPECT_EQ(e.bytesSent(), 4 * MiB);
    EXPECT_FALSE(isRecoverableTransferTransportError(e));
  }
  // The client is dead: every later call fails with the same failure.
  auto later = start(client->drain());
  ASSERT_TRUE(runUntil([&] { return later->done; }));
  EXPECT_EQ(causeText(later->error), "FileSystemException: large file source ended early");
}

TEST_F(DirectTcpLoopback, WindowAdmitsByFileCountAndBytes) {
  receiver.finishGate.emplace();
  // Eight files of 1 MiB are in flight together; the ninth waits for the oldest receipt.
  std::vector<std::shared_ptr<const Bytes>> data;
  for (int i = 0; i < 9; ++i) data.push_back(std::make_shared<const Bytes>(patternBytes(MiB, i)));
  for (int i = 0; i < 8; ++i) await(client->enqueueFile(memorySource(i, data[static_cast<std::size_t>(i)])));
  auto ninth = startFile(8, data[8]);
  // Every byte of the eight has reached the server, and their finishes are held: no receipt frees room.
  ASSERT_TRUE(runUntil([&] { return receiver.networkBytes == 8 * MiB; }));
  EXPECT_FALSE(ninth->done);
  receiver.finishGate->complete();
  receiver.finishGate.reset();
  ASSERT_TRUE(runUntil([&] { return ninth->done; }));
  ASSERT_FALSE(ninth->error) << causeText(ninth->error);
  await(client->finish());
  for (int i = 0; i < 9; ++i) EXPECT_EQ(receiver.files[i], *data[static_cast<std::size_t>(i)]);
}

TEST_F(DirectTcpLoopback, WindowCountsWholeFileSizes) {
  receiver.finishGate.emplace();
  auto a = std::make_shared<const Bytes>(patternBytes(10 * MiB, 1));
  auto b = std::make_shared<const Bytes>(patternBytes(20 * MiB, 2));
  auto c = std::make_shared<const Bytes>(patternBytes(5 * MiB, 3));
  await(client->enqueueFile(memorySource(0, a)));
  await(client->enqueueFile(memorySource(1, b)));  // 10 + 20 MiB fit the 32 MiB window
  auto third = startFile(2, c);                    // 30 + 5 MiB do not
  ASSERT_TRUE(runUntil([&] { return receiver.networkBytes == 30 * MiB; }));
  EXPECT_FALSE(third->done);
  receiver.finishGate->complete();  // releases the finishes held so far
  receiver.finishGate.reset();
  ASSERT_TRUE(runUntil([&] { return third->done; }));
  ASSERT_FALSE(third->error) << causeText(third->error);
  await(client->finish());
  EXPECT_EQ(receiver.files[2], *c);
}

TEST_F(DirectTcpLoopback, BackpressureKeepsPendingBytesWithinTheQueueLimit) {
  receiver.dataGate.emplace();
  auto big = std::make_shared<const Bytes>(patternBytes(64 * MiB, 9));
  auto file = startFile(0, big);
  std::int64_t highest = 0;
  // The session loop reads ahead until 28 MiB wait for the receiver, then stops reading.
  ASSERT_TRUE(runUntil([&] {
    highest = std::max(highest, server->pendingReceiveBytes());
    return server->pendingReceiveBytes() == 28 * MiB && server->readingHeld();
  }));
  EXPECT_EQ(server->pendingReceiveBytes(), 28 * MiB);
  EXPECT_LE(receiver.networkBytes, 32 * MiB);  // one more record may have been read and be waiting for room
  EXPECT_FALSE(file->done);
  receiver.dataGate->complete();
  receiver.dataGate.reset();
  ASSERT_TRUE(runUntil([&] {
    highest = std::max(highest, server->pendingReceiveBytes());
    return file->done;
  }));
  ASSERT_FALSE(file->error) << causeText(file->error);
  await(client->finish());
  EXPECT_LE(highest, LargeFileTcpServer::kMaxPendingWeight);
  EXPECT_EQ(server->pendingReceiveBytes(), 0);
  EXPECT_EQ(receiver.files[0], *big);
}

TEST_F(DirectTcpLoopback, AcknowledgementStallClockSkipsPausedTime) {
  receiver.finishGate.emplace();
  auto receipt =
      await(client->enqueueFile(memorySource(0, std::make_shared<const Bytes>(patternBytes(1000, 4)))));
  ASSERT_TRUE(runUntil([&] { return receiver.events.size() == 1; }));
  auto ack = start(receipt.acknowledged());
  clock.advance(200s);
  EXPECT_FALSE(ack->done);
  client->setPaused(true);
  clock.advance(3600s);  // paused time does not count, however long
  EXPECT_FALSE(ack->done);
  client->setPaused(false);
  clock.advance(99s);
  EXPECT_FALSE(ack->done);
  clock.advance(1s);
  ASSERT_TRUE(runUntil([&] { return ack->done; }));
  EXPECT_EQ(causeText(ack->error), "TimeoutException: " + std::string(kLargeFileTcpAckTimeout));
  EXPECT_TRUE(isRecoverableTransferTransportError(ack->error));
  // The connection was destroyed: once its held step ends, the receiver sees the session fail.
  receiver.finishGate->complete();
  ASSERT_TRUE(runUntil([&] { return !receiver.sessionErrors.empty(); }));
}

TEST_F(DirectTcpLoopback, StalledWritesTimeOutUnderTheSameClock) {
  receiver.dataGate.emplace();  // the receiver stops taking data; its queue fills and reading stops
  auto file = startFile(0, std::make_shared<const Bytes>(patternBytes(96 * MiB, 5)));
  // The receiver has stopped reading and the client waits on a flush the full socket buffers hold up.
  ASSERT_TRUE(runUntil([&] {
    return server->pendingReceiveBytes() == 28 * MiB && server->readingHeld() && client->networkWaits() > 0;
  }));
  ASSERT_FALSE(file->done);
  client->setPaused(true);
  clock.advance(600s);
  EXPECT_FALSE(file->done);
  client->setPaused(false);
  clock.advance(300s);
  // Time goes on moving while the loop runs: a write that blocked only after the jump still times out.
  ASSERT_TRUE(testing::runUntil(io, [&] { return file->done; }, {.clock = &clock, .step = 1s}));
  ASSERT_TRUE(file->error);
  try {
    std::rethrow_exception(file->error);
  } catch (const LargeFileTcpSendException& e) {
    EXPECT_EQ(errorText(e.cause()), "TimeoutException: " + std::string(kLargeFileTcpAckTimeout));
    EXPECT_TRUE(e.connected());
    EXPECT_GT(e.bytesSent(), 0);
    EXPECT_TRUE(isRecoverableTransferTransportError(e));
  }
  receiver.dataGate->complete();
}

TEST_F(DirectTcpLoopback, RefusedStartReachesTheClientAsTheReceiversFailure) {
  receiver.refuseStart = [](std::int64_t) { throw FormatError("invalid_large_file_tcp_start"); };
  auto file = startFile(0, std::make_shared<const Bytes>(patternBytes(12 * MiB, 6)));
  ASSERT_TRUE(runUntil([&] { return file->done; }));
  ASSERT_TRUE(file->error);
  // The refusal, not a dropped connection: the sender must not wait for a reconnection.
  EXPECT_EQ(causeText(file->error), "Bad state: FormatException: invalid_large_file_tcp_start");
  EXPECT_FALSE(isRecoverableTransferTransportError(file->error));
  ASSERT_TRUE(runUntil([&] { return !receiver.sessionErrors.empty(); }));
  EXPECT_EQ(errorText(receiver.sessionErrors[0]), "FormatException: invalid_large_file_tcp_start");
  EXPECT_EQ(receiver.sessionErrors.size(), 1u);
}

TEST_F(DirectTcpLoopback, RefusedPackAndDigestMismatchAreReported) {
  receiver.refusePack = true;
  auto pack = start(client->sendPack(toBytes("KVBQ-frame")));
  ASSERT_TRUE(runUntil([&] { return pack->done; }));
  EXPECT_EQ(causeText(pack->error), "Bad state: Bad state: pack refused");
  ASSERT_TRUE(runUntil([&] { return receiver.sessionErrors.size() == 1; }));
  EXPECT_EQ(errorText(receiver.sessionErrors[0]), "Bad state: pack refused");
}

TEST_F(DirectTcpLoopback, DigestMismatchFailsTheSession) {
  receiver.digestOverride = [](std::int64_t, const std::string&) { return std::string(64, '0'); };
  // The receiver may refuse while the file is still being sent, or while the client waits for its receipt.
  auto file =
      start(client->enqueueFile(memorySource(0, std::make_shared<const Bytes>(patternBytes(100, 1)))));
  ASSERT_TRUE(runUntil([&] { return file->done; }));
  std::exception_ptr error = file->error;
  if (!error) {
    auto done = start(client->finish());
    ASSERT_TRUE(runUntil([&] { return done->done; }));
    error = done->error;
  }
  EXPECT_EQ(causeText(error), "Bad state: FormatException: invalid_large_file_tcp_digest");
  ASSERT_TRUE(runUntil([&] { return receiver.sessionErrors.size() == 1; }));
  EXPECT_EQ(errorText(receiver.sessionErrors[0]), "FormatException: invalid_large_file_tcp_digest");
}

TEST_F(DirectTcpLoopback, FinishWithoutUnitsAndCloseAfterwards) {
  await(client->finish());
  EXPECT_EQ(receiver.events, std::vector<std::string>{"end"});
  await(server->close());
  await(server->close());  // a second close returns at once
}

TEST(DirectTcpClient, RefusedConnectionIsNotConnected) {
  boost::asio::io_context io;
  ManualClock clock{io};
  // A port that was bound and released: nothing listens there.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = probe.local_endpoint().port();
  probe.close();
  hashing::Sha256Service sha256;
  LargeFileTcpClient client(io.get_executor(), clock, "127.0.0.1", LargeFileTcpOffer{port, Bytes(32, 1)}, "t",
                            sha256);
  auto sent =
      testing::start(io, client.enqueueFile(memorySource(0, std::make_shared<const Bytes>(Bytes(5)))));
  ASSERT_TRUE(testing::runUntil(io, [&] { return sent->done; }));
  ASSERT_TRUE(sent->error);
  try {
    std::rethrow_exception(sent->error);
  } catch (const LargeFileTcpSendException& e) {
    EXPECT_FALSE(e.connected());
    EXPECT_EQ(e.bytesSent(), 0);
    EXPECT_TRUE(isRecoverableTransferTransportError(e));
  }
}

// A vanished peer is given up within the same minute whether the connection was idle (keep-alive probes)
// or had data on its way (the limit on unacknowledged data; probes are not sent then).
TEST(DirectTcpSocket, AVanishedPeerIsGivenUpWithinAMinuteIdleOrNot) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TcpSocket socket(io);
  socket.connect(acceptor.local_endpoint());
  configureLargeFileTcpSocket(socket);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int probes = option(IPPROTO_TCP, TCP_KEEPCNT) * option(IPPROTO_TCP, TCP_KEEPINTVL);
  EXPECT_EQ(idle + probes, 60);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

}  // namespace
}  // namespace marrobel::test
