// The direct-TCP server against a raw peer that writes the wire format by hand.

#include "transport_test_support.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel::test {
namespace {

const std::string kTask = "task-7";

// Builds a data payload: the kind byte, then the content. An empty argument gives a one-byte
// payload, which passes the record header's length check and so reaches the check on the data
// itself.
Bytes dataRecord(std::string_view bytes) {
  Bytes out(1 + bytes.size());
  out[0] = static_cast<std::uint8_t>(LargeFileTcpRecordKind::data);
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

Bytes withoutLastByte(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

// Runs one server on loopback under a manual clock, with a fake receiver behind it, while the
// tests play the sender byte by byte. Deadlines pass only when a test advances the clock, so a
// connection that closes without that was closed for another reason. A listener serves one
// authenticated session, and tests that need several make a new one for each.
class DirectTcpServerWire : public LoopbackTest {
 protected:
  // Declared before the server, so it is destroyed after the server that was given its callbacks.
  FakeReceiver receiver;
  std::unique_ptr<LargeFileTcpServer> server;

  // Some tests also call this in a loop. The receiver must be replaced before the call, because
  // its callbacks are taken here.
  void SetUp() override {
    LargeFileTcpServer::Options options;
    options.bindAddress = "127.0.0.1";
    server =
        LargeFileTcpServer::bind(io.get_executor(), clock, "127.0.0.1", kTask, receiver.callbacks(), options);
  }
  void TearDown() override { await(server->close()); }

  // The source address is bound explicitly so that a test can appear as another loopback host. A
  // completed connect does not show that the server has accepted yet; tests that depend on that
  // wait for its counter.
  std::unique_ptr<RawPeer> connect(const std::string& from = "127.0.0.1") {
    auto peer = std::make_unique<RawPeer>(io);
    peer->socket.open(boost::asio::ip::tcp::v4());
    peer->socket.bind({boost::asio::ip::make_address(from), 0});
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<std::uint16_t>(server->offer().port));
    await(peer->socket.async_connect(endpoint, boost::asio::use_awaitable));
    return peer;
  }

  // Consumes the ready record too, so the next record a test reads is the answer to what it sent.
  std::unique_ptr<RawPeer> authenticated() {
    auto peer = connect();
    await(peer->send(buildLargeFileTcpHandshake(server->offer().key, kTask)));
    EXPECT_EQ(toHex(await(peer->readRecord())), toHex(encodeLargeFileTcpReady()));
    return peer;
  }

  bool refused(RawPeer& peer) { return await(peer.closedByPeer()); }

  // Sends the records after the handshake and gives the text of the error record that comes back; the server
  // then closes and reports the same failure.
  std::string failureFor(const std::vector<Bytes>& records) {
    auto peer = authenticated();
    for (const auto& record : records) await(peer->sendRecord(record));
    // The error must be the first record after ready, so the given records must fail before any
    // file has earned a receipt.
    const Bytes reply = await(peer->readRecord());
    EXPECT_TRUE(isLargeFileTcpKind(reply, LargeFileTcpRecordKind::error));
    EXPECT_TRUE(refused(*peer));
    // The error record may arrive before the receiver has been told, hence the wait. It throws
    // because a fatal gtest assertion cannot be used in a function that returns a value.
    if (!runUntil([&] { return !receiver.sessionErrors.empty(); }))
      throw std::runtime_error("condition not reached");
    EXPECT_EQ(errorText(receiver.sessionErrors.back()), std::string(asText(ByteSpan(reply).subspan(1))));
    return std::string(asText(ByteSpan(reply).subspan(1)));
  }
};

TEST_F(DirectTcpServerWire, EveryViolationInsideTheSessionIsReportedWithItsCode) {
  const Bytes finish = encodeLargeFileTcpFinish(sha256Hex(toBytes("abc")));
  const Bytes end = encodeLargeFileTcpSignal(LargeFileTcpRecordKind::end);
  // The code depends on where the session stands. Kind 9 before a file is a bad start record,
  // while an end inside a file is an unknown record. For a file of 3 bytes, offset 4, an empty
  // data record and 4 bytes of data are refused at once, but 2 bytes are found short only when
  // finish arrives.
  const std::vector<std::pair<std::vector<Bytes>, std::string>> cases = {
      {{{9}}, "invalid_large_file_tcp_start_record"},
      {{dataRecord("x")}, "invalid_large_file_tcp_start_record"},
      {{withoutLastByte(encodeLargeFileTcpStart(0, 0, 3))}, "invalid_large_file_tcp_start_record"},
      {{encodeLargeFileTcpStart(0, 4, 3)}, "invalid_large_file_tcp_start"},
      {{encodeLargeFileTcpStart(0, 0, 3), dataRecord("")}, "invalid_large_file_tcp_data"},
      {{encodeLargeFileTcpStart(0, 0, 3), dataRecord("abcd")}, "invalid_large_file_tcp_data"},
      {{encodeLargeFileTcpStart(0, 0, 3), dataRecord("ab"), finish}, "incomplete_large_file_tcp_data"},
      {{encodeLargeFileTcpStart(0, 0, 3), dataRecord("abc"), withoutLastByte(finish)},
       "incomplete_large_file_tcp_data"},
      {{encodeLargeFileTcpStart(0, 0, 3), dataRecord("a"), end}, "unknown_large_file_tcp_record"},
  };
  for (const auto& [records, code] : cases) {
    receiver = FakeReceiver();
    SetUp();  // a fresh listener: each authenticates one session only
    EXPECT_EQ(failureFor(records), "FormatException: " + code) << code;
    await(server->close());
  }
}

TEST_F(DirectTcpServerWire, RecordHeadersOutOfTurnOrTooLongFailTheSession) {
  // The first pair has a legal length but sequence 1 where 0 is due; the others keep the sequence
  // and use a length one above the limit, then zero.
  for (const auto& [length, sequence] :
       {std::pair<std::uint32_t, std::uint64_t>{1, 1}, {4194306, 0}, {0, 0}}) {
    receiver = FakeReceiver();
    SetUp();
    auto peer = authenticated();
    Bytes header(12);
    encodeLargeFileTcpRecordHeader(header.data(), length, sequence);
    // Only the header is sent, so the server must refuse it without waiting for the payload it
    // announces.
    await(peer->send(header));
    const Bytes reply = await(peer->readRecord());
    EXPECT_EQ(std::string(asText(ByteSpan(reply).subspan(1))),
              "FormatException: invalid_large_file_tcp_record_header");
    await(server->close());
  }
}

TEST_F(DirectTcpServerWire, HandshakesThatDoNotAuthenticateGetNoAnswer) {
  // Zeros fill the nonce, identifier and authenticator to the full announced size, so the server
  // is never left waiting for more bytes and the refusal comes from the header.
  auto header = [&](std::string_view magic, std::uint16_t version, std::uint16_t length) {
    Bytes h = toBytes(magic);
    appendU16(h, version);
    appendU16(h, length);
    h.resize(24 + length + 32, 0);
    return h;
  };
  Bytes wrongMac = buildLargeFileTcpHandshake(server->offer().key, kTask);
  wrongMac.back() ^= 1;
  // The first entry is correctly signed with the server's key, and task-8 is as long as task-7, so
  // only the identifier's content is wrong.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"other task", buildLargeFileTcpHandshake(server->offer().key, "task-8")},
      {"authenticator differs in its last byte", wrongMac},
      {"other key", buildLargeFileTcpHandshake(Bytes(32, 9), kTask)},
      {"bad magic", header("MRBX", 4, 6)},
      {"bad version", header("MRBL", 5, 6)},
      {"identifier of 1025 bytes", header("MRBL", 4, 1025)},
  };
  for (const auto& [name, bytes] : cases) {
    auto peer = connect();
    await(peer->send(bytes));
    EXPECT_TRUE(refused(*peer)) << name;
  }
  EXPECT_TRUE(receiver.sessionErrors.empty());
  // The real sender still authenticates afterwards, and nobody after it.
  auto session = authenticated();
  // This handshake is valid but comes while the session is still open; the one after the end shows
  // that finishing does not free the place.
  auto late = connect();
  await(late->send(buildLargeFileTcpHandshake(server->offer().key, kTask)));
  EXPECT_TRUE(refused(*late));
  await(session->sendRecord(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::end)));
  EXPECT_EQ(await(session->readRecord()), encodeLargeFileTcpSignal(LargeFileTcpRecordKind::endAck));
  EXPECT_TRUE(refused(*session));
  auto afterEnd = connect();
  await(afterEnd->send(buildLargeFileTcpHandshake(server->offer().key, kTask)));
  EXPECT_TRUE(refused(*afterEnd));
  EXPECT_TRUE(receiver.sessionErrors.empty());
}

TEST_F(DirectTcpServerWire, OtherAddressesAreClosedAtOnce) {
  // Nothing is sent and the clock stands still, so neither the handshake nor its deadline can
  // explain the close.
  auto stranger = connect("127.0.0.2");
  EXPECT_TRUE(refused(*stranger));
}

TEST_F(DirectTcpServerWire, OneDeadlineCoversTheWholeHandshake) {
  const Bytes handshake = buildLargeFileTcpHandshake(server->offer().key, kTask);
  const auto timersBefore = clock.pendingTimerCount();
  auto slow = connect();
  // The header arrives in time, the rest never does.
  await(slow->send(Bytes(handshake.begin(), handshake.begin() + 30)));
  auto closed = start(slow->closedByPeer());
  // The connection is taken and its handshake deadline runs.
  ASSERT_TRUE(runUntil(
      [&] { return server->connectionsAccepted() == 1 && clock.pendingTimerCount() == timersBefore + 1; }));
  clock.advance(4900ms);
  EXPECT_EQ(clock.pendingTimerCount(), timersBefore + 1);  // the deadline still waits
  clock.advance(100ms);
  ASSERT_TRUE(runUntil([&] { return closed->done; }));
  EXPECT_TRUE(*closed->value);
  EXPECT_TRUE(receiver.sessionErrors.empty());
  // The listener is still free for the real session.
  authenticated();
}

TEST_F(DirectTcpServerWire, UnauthenticatedConnectionsAreCapped) {
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (std::size_t i = 0; i < LargeFileTcpServer::kMaxUnauthenticatedConnections; ++i)
    idle.push_back(connect());
  // Without this wait the extra connection could be counted while a place was still free.
  ASSERT_TRUE(runUntil(
      [&] { return server->connectionsAccepted() == LargeFileTcpServer::kMaxUnauthenticatedConnections; }));
  auto extra = connect();
  EXPECT_TRUE(refused(*extra));
  clock.advance(5s);  // the idle ones reach their handshake deadline
  for (auto& peer : idle) EXPECT_TRUE(refused(*peer));
  // The timed-out connections must have given their places back for this to succeed.
  authenticated();
}

TEST_F(DirectTcpServerWire, QueueHoldsAtMostThirtyTwoOperations) {
  EXPECT_EQ(server->pendingReceiveBytes(), 0);
  receiver.startGate.emplace();
  auto peer = authenticated();
  // One record per byte makes 40 data steps, and with start, finish and end 43 operations. That
  // passes the limit of 32 operations while the bytes stay far too few to reach the limit on
  // pending bytes.
  const Bytes content = patternBytes(40, 1);
  await(peer->sendRecord(encodeLargeFileTcpStart(0, 0, 40)));
  for (std::uint8_t byte : content)
    await(peer->sendRecord(dataRecord(std::string(1, static_cast<char>(byte)))));
  await(peer->sendRecord(encodeLargeFileTcpFinish(sha256Hex(content))));
  await(peer->sendRecord(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::end)));
  // The held start and 31 one-byte data steps fill the queue; the rest waits unread.
  ASSERT_TRUE(runUntil([&] { return server->pendingReceiveBytes() == 31 && server->readingHeld(); }));
  EXPECT_EQ(server->pendingReceiveBytes(), 31);
  EXPECT_EQ(receiver.networkBytes, 32);  // the 32nd data record is read and waits for room
  receiver.startGate->complete();
  receiver.startGate.reset();
  const Bytes receipt = await(peer->readRecord());
  EXPECT_EQ(receipt, encodeLargeFileTcpReceipt(0, sha256Hex(content)));
  EXPECT_EQ(await(peer->readRecord()), encodeLargeFileTcpSignal(LargeFileTcpRecordKind::endAck));
  EXPECT_EQ(receiver.files[0], content);
  ASSERT_TRUE(runUntil([&] { return server->pendingReceiveBytes() == 0; }));
}

TEST_F(DirectTcpServerWire, StartAtTheEndGoesStraightToFinish) {
  receiver.files[3] = toBytes("whole");
  auto peer = authenticated();
  await(peer->sendRecord(encodeLargeFileTcpStart(3, 5, 5)));
  // No data was sent, yet the digest covers the whole file, including the 5 bytes the receiver
  // already held.
  await(peer->sendRecord(encodeLargeFileTcpFinish(sha256Hex(toBytes("whole")))));
  EXPECT_EQ(await(peer->readRecord()), encodeLargeFileTcpReceipt(3, sha256Hex(toBytes("whole"))));
  EXPECT_EQ(receiver.events, (std::vector<std::string>{"start 3 5 5", "finish 3"}));
}

TEST_F(DirectTcpServerWire, SenderVanishingIsReportedAndCloseIsNot) {
  auto peer = authenticated();
  await(peer->sendRecord(encodeLargeFileTcpStart(0, 0, 10)));
  // The socket closes inside a file and without an end record, which the server must report as a
  // recoverable loss and not as a format error.
  peer->socket.close();
  ASSERT_TRUE(runUntil([&] { return !receiver.sessionErrors.empty(); }));
  EXPECT_EQ(errorText(receiver.sessionErrors[0]), "SocketException: large file TCP socket closed");
  EXPECT_TRUE(isRecoverableTransferTransportError(receiver.sessionErrors[0]));
}

TEST_F(DirectTcpServerWire, CloseDuringASessionReportsNothing) {
  auto peer = authenticated();
  await(peer->sendRecord(encodeLargeFileTcpStart(0, 0, 10)));
  ASSERT_TRUE(runUntil([&] { return !receiver.events.empty(); }));  // the session has begun its file
  // Here the server ends the session itself in the middle of a file, so the broken connection that
  // follows must not be reported as a failure.
  await(server->close());
  EXPECT_TRUE(refused(*peer));
  // The close has completed, so every handling has ended: nothing is reported later.
  EXPECT_TRUE(receiver.sessionErrors.empty());
  EXPECT_EQ(server->pendingReceiveBytes(), 0);
}

}  // namespace
}  // namespace marrobel::test
