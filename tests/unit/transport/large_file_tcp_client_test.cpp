// The direct-TCP client against a scripted server that answers by hand.

#include "transport_test_support.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel::test {
namespace {

const std::string kTask = "task-9";

// The client and a raw socket peer share one io_context, and the peer plays the server by hand. A
// test queues a file first and then accepts, because acceptClient waits for the client's
// connection. Members are initialised in declaration order, which matters: the offer reads the
// acceptor's port, and the client takes the offer.
class DirectTcpClientWire : public LoopbackTest {
 protected:
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  LargeFileTcpOffer offer{acceptor.local_endpoint().port(), Bytes(32, 0x5c)};
  std::unique_ptr<LargeFileTcpClient> client =
      std::make_unique<LargeFileTcpClient>(io.get_executor(), clock, "127.0.0.1", offer, kTask, sha256);

  void TearDown() override { await(client->close()); }

  // Accepts the client's connection and checks its handshake against the offer's key.
  std::unique_ptr<RawPeer> acceptClient() {
    auto peer = std::make_unique<RawPeer>(io);
    auto accepted = start(acceptor.async_accept(peer->socket, boost::asio::use_awaitable));
    if (!runUntil([&] { return accepted->done; })) throw std::runtime_error("condition not reached");
    // The id's length is known only from the 24-byte header, so the parts are read in this order:
    // header, id, 32-byte MAC.
    const Bytes header = await(peer->readExact(24));
    const std::size_t length = parseLargeFileTcpHandshakeHeader(header);
    const Bytes id = await(peer->readExact(length));
    const Bytes mac = await(peer->readExact(32));
    EXPECT_TRUE(verifyLargeFileTcpHandshake(offer.key, kTask, header, id, mac));
    return peer;
  }

  // Returns at once with the pending outcome. It completes when the file has been sent; the
  // receipt's acknowledged() then waits for the peer's receipt record.
  std::shared_ptr<Outcome<TcpFileReceipt>> startFile(std::int64_t index, const Bytes& content) {
    return start(client->enqueueFile(memorySource(index, std::make_shared<const Bytes>(content))));
  }

  // A file whose send completes against a peer that has sent ready: start, data, finish are read off the
  // wire.
  TcpFileReceipt sendFile(RawPeer& peer, std::int64_t index, const Bytes& content) {
    auto file = startFile(index, content);
    EXPECT_EQ(await(peer.readRecord()),
              encodeLargeFileTcpStart(static_cast<std::uint32_t>(index), 0, content.size()));
    // An empty file sends no data record: start is followed directly by finish. Small content fits
    // one data record, the kind byte and then the raw bytes.
    if (!content.empty()) {
      Bytes expected{static_cast<std::uint8_t>(LargeFileTcpRecordKind::data)};
      expected.insert(expected.end(), content.begin(), content.end());
      EXPECT_EQ(await(peer.readRecord()), expected);
    }
    EXPECT_EQ(await(peer.readRecord()), encodeLargeFileTcpFinish(sha256Hex(content)));
    if (!runUntil([&] { return file->done; })) throw std::runtime_error("condition not reached");
    if (file->error) ADD_FAILURE() << causeText(file->error);
    return *file->value;
  }

  std::exception_ptr failureOf(const std::function<bool()>& done, std::exception_ptr& slot) {
    if (!runUntil(done)) throw std::runtime_error("condition not reached");
    return slot;
  }
};

TEST_F(DirectTcpClientWire, RecordsOnTheWireAndTheEndAsSixthRecord) {
  auto connecting = startFile(0, {});
  auto peer = acceptClient();
  await(peer->sendRecord(encodeLargeFileTcpReady()));
  EXPECT_EQ(await(peer->readRecord()), encodeLargeFileTcpStart(0, 0, 0));
  EXPECT_EQ(await(peer->readRecord()), encodeLargeFileTcpFinish(sha256Hex({})));
  ASSERT_TRUE(runUntil([&] { return connecting->done; }));
  // File 1 is sent while file 0 has no receipt yet; sending does not wait for the peer's
  // confirmation.
  auto second = sendFile(*peer, 1, {});
  await(peer->sendRecord(encodeLargeFileTcpReceipt(0, sha256Hex({}))));
  await(peer->sendRecord(encodeLargeFileTcpReceipt(1, sha256Hex({}))));
  EXPECT_EQ(await(second.acknowledged()), sha256Hex({}));

  const Bytes frame = toBytes("pack-frame");
  auto pack = start(client->sendPack(frame));
  Bytes expectedPack{static_cast<std::uint8_t>(LargeFileTcpRecordKind::pack)};
  expectedPack.insert(expectedPack.end(), frame.begin(), frame.end());
  EXPECT_EQ(await(peer->readRecord()), expectedPack);
  await(peer->sendRecord(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::packAck)));
  ASSERT_TRUE(runUntil([&] { return pack->done; }));
  ASSERT_FALSE(pack->error);

  auto finish = start(client->finish());
  // Read raw to see the header: a 4-byte length of 1, an 8-byte sequence number and the kind byte.
  // Numbering starts at 0 and counts the client's own records: start and finish of file 0 are 0
  // and 1, those of file 1 are 2 and 3, the pack is 4, so end is 5. The peer's receipts do not
  // count.
  EXPECT_EQ(toHex(await(peer->readExact(13))),
            "00000001"
            "0000000000000005"
            "07");
  // The client closes the connection after endAck, which the peer sees below.
  await(peer->sendRecord(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::endAck)));
  ASSERT_TRUE(runUntil([&] { return finish->done; }));
  EXPECT_FALSE(finish->error);
  EXPECT_TRUE(await(peer->closedByPeer()));
}

TEST_F(DirectTcpClientWire, ConnectionFailuresBeforeReady) {
  struct Case {
    std::string name;
    std::optional<Bytes> first;  // none: nothing is sent and the 20-second limit passes
    std::string cause;
  };
  // Each window case breaks one number: nine files with a small window, then eight files with
  // 33554433 bytes, one above 32 MiB.
  const std::vector<Case> cases = {
      {"not ready", encodeLargeFileTcpSignal(LargeFileTcpRecordKind::endAck),
       "FormatException: large_file_tcp_connection_not_ready"},
      {"nine files in flight", encodeLargeFileTcpReady(9, 1024),
       "FormatException: invalid_large_file_tcp_window"},
      {"window too large", encodeLargeFileTcpReady(8, 33554433),
       "FormatException: invalid_large_file_tcp_window"},
      {"no ready in time", std::nullopt, "TimeoutException: Future not completed"},
  };
  for (const auto& c : cases) {
    // A client that failed stays failed, so each case starts with a new one.
    client =
        std::make_unique<LargeFileTcpClient>(io.get_executor(), clock, "127.0.0.1", offer, kTask, sha256);
    // Taken before the file is queued, so the later rise by one is the deadline for ready.
    const auto timersBefore = clock.pendingTimerCount();
    auto file = startFile(0, toBytes("x"));
    auto peer = acceptClient();
    if (c.first) {
      await(peer->sendRecord(*c.first));
    } else {
      // The handshake is written and the client's wait for ready has its deadline.
      ASSERT_TRUE(runUntil([&] { return clock.pendingTimerCount() == timersBefore + 1; }));
      // The clock moves only by hand: at 19 seconds the file still waits, and one more second
      // reaches the limit.
      clock.advance(19s);
      EXPECT_FALSE(file->done);
      clock.advance(1s);
    }
    ASSERT_TRUE(runUntil([&] { return file->done; }));
    try {
      std::rethrow_exception(file->error);
    } catch (const LargeFileTcpSendException& e) {
      EXPECT_EQ(errorText(e.cause()), c.cause) << c.name;
      // The TCP connection and the handshake succeeded, yet connected() is false: it takes a valid
      // ready record for the client to count as connected.
      EXPECT_FALSE(e.connected()) << c.name;
      EXPECT_EQ(e.bytesSent(), 0);
    }
  }
}

TEST_F(DirectTcpClientWire, ReceiptsMustComeInOrderWithTheSentDigest) {
  struct Case {
    std::string name;
    Bytes receipt;
  };
  const Bytes a = toBytes("first"), b = toBytes("second");
  // Each receipt is wrong in one respect: the right digest for file 1 but ahead of file 0, the
  // right index with another digest, and an index that was never sent.
  const std::vector<Case> cases = {
      {"second file first", encodeLargeFileTcpReceipt(1, sha256Hex(b))},
      {"other digest", encodeLargeFileTcpReceipt(0, sha256Hex(b))},
      {"unknown file", encodeLargeFileTcpReceipt(7, sha256Hex(a))},
  };
  for (const auto& c : cases) {
    client =
        std::make_unique<LargeFileTcpClient>(io.get_executor(), clock, "127.0.0.1", offer, kTask, sha256);
    auto connecting = startFile(0, a);
    auto peer = acceptClient();
    await(peer->sendRecord(encodeLargeFileTcpReady()));
    // Start, data and finish of file 0, read off so that sendFile below sees file 1's records
    // next.
    for (int i = 0; i < 3; ++i) await(peer->readRecord());
    ASSERT_TRUE(runUntil([&] { return connecting->done; }));
    auto firstReceipt = *connecting->value;
    auto second = sendFile(*peer, 1, b);
    // One bad receipt fails both outstanding files, whichever it names, and the client closes the
    // connection.
    await(peer->sendRecord(c.receipt));
    auto ack = start(firstReceipt.acknowledged());
    auto ack2 = start(second.acknowledged());
    ASSERT_TRUE(runUntil([&] { return ack->done && ack2->done; }));
    EXPECT_EQ(causeText(ack->error), "FormatException: invalid_large_file_tcp_receipt") << c.name;
    EXPECT_EQ(causeText(ack2->error), "FormatException: invalid_large_file_tcp_receipt") << c.name;
    EXPECT_TRUE(await(peer->closedByPeer()));
  }
}

TEST_F(DirectTcpClientWire, UnexpectedAndErrorResponses) {
  struct Case {
    std::string name;
    Bytes response;
    std::string cause;
  };
  // 1023 ASCII bytes and the first byte of a two-byte character: not UTF-8.
  Bytes cutInside = toBytes(std::string(1023, 'e'));
  cutInside.insert(cutInside.begin(), static_cast<std::uint8_t>(LargeFileTcpRecordKind::error));
  cutInside.push_back(0xC3);
  // Three cases are valid records sent at the wrong time; the other two are error records, whose
  // text becomes the failure's message if it decodes.
  const std::vector<Case> cases = {
      {"packAck with no pack waiting", encodeLargeFileTcpSignal(LargeFileTcpRecordKind::packAck),
       "FormatException: unexpected_large_file_tcp_response"},
      {"endAck before end", encodeLargeFileTcpSignal(LargeFileTcpRecordKind::endAck),
       "FormatException: unexpected_large_file_tcp_response"},
      {"ready again", encodeLargeFileTcpReady(), "FormatException: unexpected_large_file_tcp_response"},
      {"error text", encodeLargeFileTcpError("disk full"), "Bad state: disk full"},
      {"error text that is not UTF-8", cutInside, "FormatException: invalid_utf8"},
  };
  for (const auto& c : cases) {
    client =
        std::make_unique<LargeFileTcpClient>(io.get_executor(), clock, "127.0.0.1", offer, kTask, sha256);
    auto connecting = startFile(0, toBytes("data"));
    auto peer = acceptClient();
    await(peer->sendRecord(encodeLargeFileTcpReady()));
    for (int i = 0; i < 3; ++i) await(peer->readRecord());
    // The file has been sent by now and its outcome is complete, so a failure that comes later
    // surfaces through drain().
    ASSERT_TRUE(runUntil([&] { return connecting->done; }));
    await(peer->sendRecord(c.response));
    auto drained = start(client->drain());
    ASSERT_TRUE(runUntil([&] { return drained->done; }));
    EXPECT_EQ(causeText(drained->error), c.cause) << c.name;
    // Every later call fails with the same failure.
    auto later = start(client->sendPack(toBytes("x")));
    ASSERT_TRUE(runUntil([&] { return later->done; }));
    EXPECT_EQ(causeText(later->error), c.cause) << c.name;
  }
}

TEST_F(DirectTcpClientWire, ResumeHashHoldsWhilePausedAndAFailedHashFailsTheFile) {
  const auto content = std::make_shared<const Bytes>(patternBytes(5000, 3));
  auto source = memorySource(0, content, 1000);
  int checkpointsPassed = 0;
  source.resumeHashProvider =
      [&checkpointsPassed](ResumeHashCheckpoint checkpoint) -> awaitable<std::string> {
    co_await checkpoint();
    ++checkpointsPassed;
    co_await checkpoint();
    throw FileSystemError("source changed");
  };
  // Set before the file is queued, so the first checkpoint already finds the client paused.
  client->setPaused(true);
  auto file = start(client->enqueueFile(std::move(source)));
  auto peer = acceptClient();
  await(peer->sendRecord(encodeLargeFileTcpReady()));
  EXPECT_EQ(await(peer->readRecord()), encodeLargeFileTcpStart(0, 1000, 5000));
  await(peer->readRecord());  // the remaining bytes go out at once, while the hash waits
  clock.advance(10s);
  EXPECT_EQ(checkpointsPassed, 0);
  EXPECT_FALSE(file->done);
  client->setPaused(false);
  clock.advance(20ms);
  ASSERT_TRUE(runUntil([&] { return file->done; }));
  EXPECT_EQ(checkpointsPassed, 1);
  try {
    std::rethrow_exception(file->error);
  } catch (const LargeFileTcpSendException& e) {
    EXPECT_EQ(errorText(e.cause()), "FileSystemException: source changed");
    EXPECT_TRUE(e.connected());
    // Counts the bytes sent on this connection, 5000 - 1000; the part before the resume offset is
    // left out.
    EXPECT_EQ(e.bytesSent(), 4000);
  }
}

}  // namespace
}  // namespace marrobel::test
