#include "app/services/peer/peer_connection_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstdio>
#include <source_location>

#include "loopback_acceptor.hpp"
#include "peer_test_support.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

namespace json = boost::json;

// One device: its connections, its fake signaling client and its "/ws" server on loopback.
struct Endpoint {
  Endpoint(boost::asio::io_context& io, ManualClock& clock, const std::string& instanceId, std::uint8_t seed)
      : identity(identityFor(seed, clock)),
        host(instanceId, identity),
        set(io.get_executor(), clock, identity, host),
        acceptor(
            io, [this](std::shared_ptr<PeerSocket> socket) { set.acceptIncoming(socket, host.generation); }) {
    host.port = acceptor.port();
  }
  DeviceIdentityService identity;
  FakeHost host;
  PeerConnectionSet set;
  LoopbackAcceptor acceptor;
};

// A "/ws" server on loopback whose sockets a test drives by hand.
struct RawServer {
  RawServer(boost::asio::io_context& io, const std::string& instanceId, DeviceIdentityService identity)
      : peer(io, instanceId, std::move(identity)),
        acceptor(io, [this](std::shared_ptr<PeerSocket> socket) { peer.adopt(std::move(socket)); }) {}
  RawPeer peer;
  LoopbackAcceptor acceptor;
};

class PeerConnectionSetTest : public ::testing::Test {
 protected:
  // Runs the sockets while the manual clock moves by `step` between turns.
  [[nodiscard]] bool run(const std::function<bool()>& done, Duration step = 5ms,
                         std::source_location where = std::source_location::current()) {
    return runUntil(io, done, {.clock = &clock, .step = step}, where);
  }
  // Runs only the sockets; time stands still.
  [[nodiscard]] bool runIo(const std::function<bool()>& done,
                           std::source_location where = std::source_location::current()) {
    return runUntil(io, done, {}, where);
  }

  // A raw peer connected to `endpoint` that has said hello and been answered.
  std::unique_ptr<RawPeer> helloPeer(Endpoint& endpoint, const std::string& instanceId, std::uint8_t seed) {
    auto raw = std::make_unique<RawPeer>(io, instanceId, identityFor(seed, clock));
    EXPECT_TRUE(raw->dial(endpoint.acceptor.port()));
    raw->sendSigned(raw->hello());
    EXPECT_TRUE(runIo([&] { return raw->lastOfType("hello_ack").has_value(); }));
    return raw;
  }

  boost::asio::io_context io;
  ManualClock clock{io};
};

TEST_F(PeerConnectionSetTest, DialledPeersAuthenticateAndExchangeSignedMessages) {
  Endpoint a(io, clock, "peer-a", 1);
  Endpoint b(io, clock, "peer-b", 2);
  a.host.addRecord("peer-b", b.acceptor.port(), b.identity);

  auto sent = start(io, a.set.sendTo("peer-b", PeerProtocol::taskControl("t1", "pause")));
  ASSERT_TRUE(run([&] { return sent->done; }));
  ASSERT_TRUE(sent->value.value_or(false));
  ASSERT_TRUE(run([&] { return !b.host.eventsOf<TaskControl>().empty(); }));
  const TaskControl event = b.host.eventsOf<TaskControl>().at(0);
  EXPECT_EQ(event.fromClientId, "peer-a");
  EXPECT_EQ(event.deviceKey, a.identity.keyId());
  EXPECT_EQ(event.identityPublicKey, a.identity.publicKey());
  EXPECT_EQ(event.taskId, "t1");
  EXPECT_EQ(event.action, "pause");

  // Each side knows the other from its signed hello; the answer reuses the one connection.
  ASSERT_EQ(b.host.hellos.size(), 1u);
  EXPECT_EQ(b.host.hellos[0].address, "127.0.0.1");
  EXPECT_EQ(b.host.hellos[0].webSocketPort, a.acceptor.port());
  EXPECT_EQ(a.host.prewarmCancelled, std::vector<std::string>{"peer-b"});
  EXPECT_TRUE(b.set.hasOpenConnectionFor("peer-a"));
  auto answer = start(io, b.set.sendTo("peer-a", PeerProtocol::trustPairingRejected()));
  ASSERT_TRUE(run([&] { return !a.host.eventsOf<TrustPairingRejected>().empty(); }));
  EXPECT_EQ(a.set.connectionCount(), 1u);
  EXPECT_EQ(b.set.connectionCount(), 1u);
  EXPECT_EQ(a.host.errorCodes(), std::vector<std::string>{});
  EXPECT_EQ(b.host.errorCodes(), std::vector<std::string>{});

  // An offer with its pages arrives as one request, and the sender hears that it was delivered.
  const TransferTask task = taskWithFiles(251, "peer-b");
  auto offered = start(io, a.set.requestTransfer(task));
  ASSERT_TRUE(run([&] { return !a.host.eventsOf<TransferRequestDelivered>().empty(); }));
  EXPECT_TRUE(offered->value.value_or(false));
  const auto requests = b.host.eventsOf<TransferRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].identityPublicKey, a.identity.publicKey());
  EXPECT_EQ(requests[0].task->at("files").as_array().size(), 251u);
  EXPECT_EQ(a.host.eventsOf<TransferRequestDelivered>()[0].taskId, task.taskId);

  // The peer's last connection going away is reported once.
  b.acceptor.setGateOpen(true);
  a.host.generation++;
  auto closing = start(io, PeerConnectionSet::closeForRestart(a.set.takeConnectionsForStop()));
  ASSERT_TRUE(run([&] { return !b.host.emptied.empty(); }));
  EXPECT_EQ(b.host.emptied, std::vector<std::string>{"peer-a"});
}

TEST_F(PeerConnectionSetTest, APeerThatNeverSaysHelloIsClosedAfterEightSeconds) {
  Endpoint b(io, clock, "peer-b", 2);
  RawPeer raw(io, "peer-x", identityFor(9, clock));
  ASSERT_TRUE(raw.dial(b.acceptor.port()));
  ASSERT_TRUE(runIo([&] { return b.set.connectionCount() == 1; }));
  // Messages other than the hello are refused meanwhile.
  raw.sendSigned(PeerProtocol::taskControl("t1", "pause"));
  ASSERT_TRUE(runIo([&] { return !b.host.errorCodes().empty(); }));
  EXPECT_EQ(b.host.errorCodes(), std::vector<std::string>{"hello_required"});
  clock.advance(7900ms);
  clock.runReady();
  // The hello timer is still the one timer waiting, and the connection is still there.
  EXPECT_EQ(clock.pendingTimerCount(), 1u);
  EXPECT_EQ(b.set.connectionCount(), 1u);
  EXPECT_FALSE(raw.ended());
  clock.advance(100ms);
  ASSERT_TRUE(runIo([&] { return raw.ended(); }));
  EXPECT_EQ(raw.closeReason(), std::make_pair(std::uint16_t{4000}, std::string("hello_timeout")));
  ASSERT_TRUE(runIo([&] { return b.set.connectionCount() == 0; }));
}

TEST_F(PeerConnectionSetTest, AHelloWithoutSignatureOrWithAStaleSignatureIsRefused) {
  Endpoint b(io, clock, "peer-b", 2);
  RawPeer raw(io, "peer-x", identityFor(9, clock));
  ASSERT_TRUE(raw.dial(b.acceptor.port()));
  json::object bare = raw.hello();
  bare.erase("identityPublicKey");
  bare.erase("deviceKey");
  raw.sendText(json::serialize(PeerProtocol::envelope(bare, 1)));
  ManualClock past(io, clock.systemNow() - std::chrono::seconds(301));
  raw.sendText(PeerProtocol::signedText(identityFor(9, past), raw.hello(), 1));
  ASSERT_TRUE(runIo([&] { return b.host.errorCodes().size() == 2; }));
  EXPECT_EQ(b.host.errorCodes(),
            (std::vector<std::string>{"invalid_signed_identity", "invalid_signed_identity"}));
  EXPECT_FALSE(b.set.hasOpenConnectionFor("peer-x"));
}

TEST_F(PeerConnectionSetTest, RepliesSurviveOversizedMessagesAndReplaysAreRefusedOnEveryConnection) {
  Endpoint b(io, clock, "peer-b", 2);
  auto raw = helloPeer(b, "peer-x", 9);
  const std::string ping = raw->sendSigned(json::object{{"type", "ping"}, {"sentAt", 5}});
  ASSERT_TRUE(runIo([&] { return raw->lastOfType("pong").has_value(); }));
  EXPECT_EQ(raw->lastOfType("pong")->at("sentAt").as_int64(), 5);
  EXPECT_EQ(b.host.seen, std::vector<std::string>{"peer-x"});

  raw->sendText(ping);
  json::object large{
      {"type", "ping"}, {"sentAt", 6}, {"pad", std::string(PeerProtocol::kMaxMessageBytes, 'x')}};
  raw->sendSigned(large);
  raw->sendSigned(json::object{{"type", "ping"}, {"sentAt", 7}});
  ASSERT_TRUE(runIo([&] {
    auto pong = raw->lastOfType("pong");
    return pong && pong->at("sentAt").as_int64() == 7;
  }));
  EXPECT_EQ(b.host.errorCodes(),
            (std::vector<std::string>{"replayed_signaling_message", "message_too_large"}));
  EXPECT_FALSE(raw->ended());

  // A hello captured from one connection cannot open another.
  RawPeer second(io, "peer-x", identityFor(9, clock));
  ASSERT_TRUE(second.dial(b.acceptor.port()));
  const std::string hello = second.sendSigned(second.hello());
  ASSERT_TRUE(runIo([&] { return second.lastOfType("hello_ack").has_value(); }));
  RawPeer thief(io, "peer-x", identityFor(10, clock));
  ASSERT_TRUE(thief.dial(b.acceptor.port()));
  thief.sendText(hello);
  ASSERT_TRUE(runIo([&] { return b.host.errorCodes().size() == 3; }));
  EXPECT_EQ(b.host.errorCodes().back(), "replayed_signaling_message");
}

TEST_F(PeerConnectionSetTest, LargeMessagesAreCheckedAheadYetEveryMessageActsInArrivalOrder) {
  Endpoint b(io, clock, "peer-b", 2);
  auto raw = helloPeer(b, "peer-x", 9);
  RawPeer forger(io, "peer-x", identityFor(10, clock));
  const std::string pad(PeerConnectionSet::kCheckOffLoopBytes * 4, 'p');
  auto ping = [&](int sentAt, bool large) {
    json::object message{{"type", "ping"}, {"sentAt", sentAt}};
    if (large) message["pad"] = pad;
    return message;
  };
  // Large and small, valid and refused, more than are read ahead at once: the answers and the refusals
  // come in the order the messages were sent.
  const std::string first = raw->sendSigned(ping(1, true));
  raw->sendSigned(ping(2, false));
  raw->sendText(forger.signedText(ping(3, true)));
  raw->sendSigned(ping(4, false));
  for (int i = 5; i < 5 + static_cast<int>(PeerConnectionSet::kMessagesReadAhead) * 2; ++i) {
    raw->sendSigned(ping(i, true));
  }
  raw->sendText(first);
  const int last = 5 + static_cast<int>(PeerConnectionSet::kMessagesReadAhead) * 2;
  raw->sendSigned(ping(last, false));
  ASSERT_TRUE(runIo([&] {
    auto pong = raw->lastOfType("pong");
    return pong && pong->at("sentAt").as_int64() == last;
  }));
  std::vector<std::int64_t> answered;
  for (const auto& message : raw->received()) {
    if (message.at("type").as_string() == "pong") answered.push_back(message.at("sentAt").as_int64());
  }
  std::vector<std::int64_t> expected{1, 2, 4};
  for (int i = 5; i <= last; ++i) expected.push_back(i);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(b.host.errorCodes(),
            (std::vector<std::string>{"invalid_signaling_signature", "replayed_signaling_message"}));
  EXPECT_FALSE(raw->ended());
}

TEST_F(PeerConnectionSetTest, APingWithLoneSurrogatesIsAnsweredWithThemEscaped) {
  Endpoint b(io, clock, "peer-b", 2);
  auto raw = helloPeer(b, "peer-x", 9);
  // "x\ud800y" as a value and "\udc00" as a key: signed over the escaped code units, kept through decoding.
  const json::object sentAt{{"v", "x\xED\xA0\x80y"}, {"\xED\xB0\x80", 1}};
  const std::string ping = raw->signedText(json::object{{"type", "ping"}, {"sentAt", sentAt}});
  ASSERT_NE(ping.find(R"("x\ud800y")"), std::string::npos) << ping;
  raw->sendText(ping);
  ASSERT_TRUE(runIo([&] { return raw->lastOfType("pong").has_value(); }));
  EXPECT_EQ(raw->lastOfType("pong")->at("sentAt"), sentAt);
  EXPECT_TRUE(b.host.errorCodes().empty());
  EXPECT_FALSE(raw->ended());  // the pong arrived as valid UTF-8 text
}

TEST_F(PeerConnectionSetTest, AnInstanceIdentifierStaysBoundToTheKeyOfItsOpenConnection) {
  Endpoint b(io, clock, "peer-b", 2);
  auto genuine = helloPeer(b, "peer-x", 9);
  RawPeer impostor(io, "peer-x", identityFor(10, clock));
  ASSERT_TRUE(impostor.dial(b.acceptor.port()));
  impostor.sendSigned(impostor.hello());
  ASSERT_TRUE(runIo([&] { return impostor.ended(); }));
  EXPECT_EQ(impostor.closeReason(),
            std::make_pair(std::uint16_t{1008}, std::string("peer_identity_mismatch")));
  EXPECT_EQ(b.host.errorCodes(), std::vector<std::string>{"peer_identity_mismatch"});
  auto ready = b.set.readyOpenConnectionFor("peer-x");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->identityPublicKey, genuine->identity.publicKey());

  // Sends use only a connection whose keys are the ones recorded for the peer.
  b.host.records["peer-x"].identityPublicKey = identityFor(11, clock).publicKey();
  EXPECT_EQ(b.set.readyOpenConnectionFor("peer-x"), nullptr);
  EXPECT_FALSE(b.set.trySendTransferControl(json::object{}, "peer-x", "t1"));
}

TEST_F(PeerConnectionSetTest, ADialledPeerWithAnotherKeyIsClosedWith1008) {
  Endpoint a(io, clock, "peer-a", 1);
  RawServer server(io, "peer-b", identityFor(2, clock));
  a.host.addRecord("peer-b", server.acceptor.port(), identityFor(3, clock));  // the table expects key 3

  auto ready = start(io, a.set.readyConnectionFor("peer-b"));
  ASSERT_TRUE(run([&] { return server.peer.lastOfType("hello").has_value(); }));
  // Until its hello_ack, the dialled connection is open but not ready: immediate sends find nothing.
  EXPECT_NE(a.set.openConnectionFor("peer-b"), nullptr);
  EXPECT_FALSE(a.set.trySendTransferControl(json::object{}, "peer-b", "t1"));
  server.peer.sendSigned(server.peer.hello("hello_ack"));
  ASSERT_TRUE(run([&] { return server.peer.ended(); }));
  EXPECT_EQ(server.peer.closeReason(),
            std::make_pair(std::uint16_t{1008}, std::string("peer_identity_mismatch")));
  EXPECT_EQ(a.host.errorCodes().at(0), "peer_identity_mismatch");
  ASSERT_TRUE(run([&] { return ready->done; }, 50ms));
  EXPECT_EQ(*ready->value, nullptr);
}

TEST_F(PeerConnectionSetTest, AHelloAckWithAnotherInstanceNeverAuthenticates) {
  Endpoint a(io, clock, "peer-a", 1);
  RawServer server(io, "peer-z", identityFor(2, clock));
  a.host.addRecord("peer-b", server.acceptor.port(), server.peer.identity);

  auto ready = start(io, a.set.readyConnectionFor("peer-b"));
  ASSERT_TRUE(run([&] { return server.peer.lastOfType("hello").has_value(); }));
  server.peer.sendSigned(server.peer.hello("hello_ack"));
  ASSERT_TRUE(run([&] { return ready->done; }, 50ms));
  EXPECT_EQ(*ready->value, nullptr);
  EXPECT_EQ(a.host.errorCodes().at(0), "peer_identity_changed");
  ASSERT_TRUE(run([&] { return server.peer.ended(); }, 50ms));
  EXPECT_EQ(server.peer.closeReason(), std::make_pair(std::uint16_t{4000}, std::string("hello_timeout")));
}

TEST_F(PeerConnectionSetTest, ADialThatOpensAfterThePeerConnectedIsClosedWith1000) {
  Endpoint a(io, clock, "peer-a", 1);
  RawServer server(io, "peer-r", identityFor(2, clock));
  server.acceptor.setGateOpen(false);
  a.host.addRecord("peer-r", server.acceptor.port(), server.peer.identity);

  auto dial = start(io, a.set.connectToPeer("peer-r"));
  ASSERT_TRUE(runIo([&] { return server.acceptor.requestsSeen() == 1; }));
  EXPECT_TRUE(a.set.hasPendingDial("peer-r"));
  // Meanwhile the peer connects by itself: the dial finishes with that connection.
  auto incoming = helloPeer(a, "peer-r", 2);
  ASSERT_TRUE(runIo([&] { return dial->done; }));
  ASSERT_NE(*dial->value, nullptr);
  EXPECT_TRUE((*dial->value)->authenticated);
  EXPECT_FALSE(a.set.hasPendingDial("peer-r"));

  server.acceptor.setGateOpen(true);
  ASSERT_TRUE(runIo([&] { return server.peer.ended(); }));
  EXPECT_EQ(server.peer.closeReason(),
            std::make_pair(std::uint16_t{1000}, std::string("peer_already_connected")));
}

TEST_F(PeerConnectionSetTest, ADialGivesUpAfterFourSecondsAndClosesTheLateSocket) {
  Endpoint a(io, clock, "peer-a", 1);
  RawServer server(io, "peer-r", identityFor(2, clock));
  server.acceptor.setGateOpen(false);
  a.host.addRecord("peer-r", server.acceptor.port(), server.peer.identity);

  auto dial = start(io, a.set.connectToPeer("peer-r"));
  ASSERT_TRUE(runIo([&] { return server.acceptor.requestsSeen() == 1; }));
  clock.advance(3900ms);
  EXPECT_FALSE(dial->done);
  clock.advance(100ms);
  ASSERT_TRUE(runIo([&] { return dial->done; }));
  EXPECT_EQ(*dial->value, nullptr);

  server.acceptor.setGateOpen(true);
  ASSERT_TRUE(runIo([&] { return server.peer.ended(); }));
  EXPECT_EQ(server.peer.closeReason(), std::make_pair(std::uint16_t{1001}, std::string("connect_timeout")));
}

TEST_F(PeerConnectionSetTest, ABackgroundDialGoesOnlyWhereTheRecordStoodWhenItWasChecked) {
  Endpoint a(io, clock, "peer-a", 1);
  Endpoint b(io, clock, "peer-b", 2);
  RawServer elsewhere(io, "peer-b", identityFor(2, clock));
  const int port = b.acceptor.port();

  // An announcement handled after the check and before the dial begins moves the record: to another port,
  // to an address outside the network. The dial does not follow it.
  const std::vector<std::pair<std::string, int>> moves = {{"127.0.0.1", elsewhere.acceptor.port()},
                                                          {"203.0.113.9", port}};
  for (const auto& [address, movedPort] : moves) {
    a.host.addRecord("peer-b", port, b.identity);
    a.set.startConnectToPeer("peer-b", "127.0.0.1", port);
    a.host.records["peer-b"].address = address;
    a.host.records["peer-b"].webSocketPort = movedPort;
    ASSERT_TRUE(runIo([&] { return a.set.backgroundDialCount() == 0; })) << address;
    EXPECT_FALSE(a.set.hasPendingDial("peer-b")) << address;
  }
  EXPECT_EQ(elsewhere.acceptor.requestsSeen(), 0);
  EXPECT_EQ(a.set.connectionCount(), 0u);

  // Where the record still stands, the dial goes.
  a.host.addRecord("peer-b", port, b.identity);
  a.set.startConnectToPeer("peer-b", "127.0.0.1", port);
  ASSERT_TRUE(runIo([&] { return b.set.hasOpenConnectionFor("peer-a"); }));
  EXPECT_EQ(elsewhere.acceptor.requestsSeen(), 0);
}

TEST_F(PeerConnectionSetTest, ARestartClosesEveryConnectionAndLateSocketsWith1001) {
  Endpoint a(io, clock, "peer-a", 1);
  auto raw = helloPeer(a, "peer-x", 9);

  // A dial in flight across the restart.
  RawServer server(io, "peer-r", identityFor(2, clock));
  server.acceptor.setGateOpen(false);
  a.host.addRecord("peer-r", server.acceptor.port(), server.peer.identity);
  auto dial = start(io, a.set.connectToPeer("peer-r"));
  ASSERT_TRUE(runIo([&] { return server.acceptor.requestsSeen() == 1; }));

  a.host.generation++;
  auto sockets = a.set.takeConnectionsForStop();
  EXPECT_EQ(sockets.size(), 1u);
  EXPECT_FALSE(a.set.hasPendingDial("peer-r"));
  auto closing = start(io, PeerConnectionSet::closeForRestart(std::move(sockets)));
  ASSERT_TRUE(runIo([&] { return raw->ended(); }));
  EXPECT_EQ(raw->closeReason(), std::make_pair(std::uint16_t{1001}, std::string("peer_restarting")));

  server.acceptor.setGateOpen(true);
  ASSERT_TRUE(runIo([&] { return server.peer.ended() && dial->done; }));
  EXPECT_EQ(*dial->value, nullptr);
  EXPECT_EQ(server.peer.closeReason(), std::make_pair(std::uint16_t{1001}, std::string("peer_restarting")));

  // An upgrade that completes for a runtime that is gone is closed the same way.
  const std::uint64_t oldGeneration = a.host.generation - 1;
  LoopbackAcceptor staleServer(
      io, [&](std::shared_ptr<PeerSocket> socket) { a.set.acceptIncoming(socket, oldGeneration); });
  RawPeer late(io, "peer-y", identityFor(12, clock));
  ASSERT_TRUE(late.dial(staleServer.port()));
  ASSERT_TRUE(runIo([&] { return late.ended(); }));
  EXPECT_EQ(late.closeReason(), std::make_pair(std::uint16_t{1001}, std::string("peer_restarting")));
  EXPECT_EQ(a.set.connectionCount(), 0u);
}

// The wait for a ready connection follows the peer's events: time stands still in every case below but the
// time-out's, so a result can only come from the hello, the removal or the stop.
TEST_F(PeerConnectionSetTest, TheWaitForAReadyConnectionEndsOnTheEventsOfThePeer) {
  Endpoint a(io, clock, "peer-a", 1);

  // Authenticated before the wait: given at once, nothing waits.
  auto early = helloPeer(a, "peer-x", 9);
  auto before = start(io, a.set.readyConnectionFor("peer-x"));
  ASSERT_TRUE(runIo([&] { return before->done; }));
  ASSERT_NE(*before->value, nullptr);
  EXPECT_TRUE((*before->value)->authenticated);
  EXPECT_EQ(a.set.peerWaiterCount(), 0u);

  // Dials a hand-driven server and waits, with the clock standing still, until the dial's hello is sent.
  auto waitOnDial = [&](RawServer& server, const std::string& instanceId) {
    a.host.addRecord(instanceId, server.acceptor.port(), server.peer.identity);
    auto waiting = start(io, a.set.readyConnectionFor(instanceId));
    EXPECT_TRUE(runIo([&] { return server.peer.lastOfType("hello").has_value(); }));
    EXPECT_TRUE(runIo([&] { return a.set.peerWaiterCount() == 1; }));
    EXPECT_FALSE(waiting->done);
    return waiting;
  };

  // Authenticated during the wait: the hello_ack ends it.
  {
    RawServer server(io, "peer-r", identityFor(2, clock));
    auto during = waitOnDial(server, "peer-r");
    server.peer.sendSigned(server.peer.hello("hello_ack"));
    ASSERT_TRUE(runIo([&] { return during->done; }));
    ASSERT_NE(*during->value, nullptr);
    EXPECT_EQ((*during->value)->peerInstanceId, std::optional<std::string>("peer-r"));
    EXPECT_EQ(a.set.peerWaiterCount(), 0u);
  }

  // Never authenticated: none after the 8 seconds, not before.
  {
    RawServer server(io, "peer-s", identityFor(3, clock));
    auto silent = waitOnDial(server, "peer-s");
    clock.advance(7900ms);
    clock.runReady();
    EXPECT_FALSE(silent->done);
    clock.advance(100ms);
    ASSERT_TRUE(runIo([&] { return silent->done; }));
    EXPECT_EQ(*silent->value, nullptr);
  }

  // The connection goes away during the wait: the waiter wakes, gives the peer 100 ms to connect by itself,
  // then would dial again (offline here: none).
  {
    RawServer server(io, "peer-t", identityFor(4, clock));
    auto removed = waitOnDial(server, "peer-t");
    a.host.online = false;
    const std::size_t before = a.set.connectionCount();
    auto socket = server.peer.socket;
    auto closing = start(io, socket->close(1000, "bye"));
    ASSERT_TRUE(runIo([&] { return a.set.connectionCount() == before - 1; }));
    ASSERT_TRUE(runIo([&] { return a.set.peerWaiterCount() == 1u; }));
    EXPECT_FALSE(removed->done);
    clock.advance(100ms);
    ASSERT_TRUE(runIo([&] { return removed->done; }));
    EXPECT_EQ(*removed->value, nullptr);
    EXPECT_EQ(a.set.peerWaiterCount(), 0u);
    a.host.online = true;
  }

  // A stop of the runtime fails every waiter.
  {
    RawServer server(io, "peer-u", identityFor(5, clock));
    auto stopped = waitOnDial(server, "peer-u");
    a.host.online = false;
    a.host.generation++;
    auto closing = start(io, PeerConnectionSet::closeForRestart(a.set.takeConnectionsForStop()));
    EXPECT_EQ(a.set.connectionCount(), 0u);
    clock.advance(100ms);
    ASSERT_TRUE(runIo([&] { return stopped->done; }));
    EXPECT_EQ(*stopped->value, nullptr);
  }
}

// A peer that discovery has not found yet: the send waits for its record, and goes ahead as soon as it
// arrives.
TEST_F(PeerConnectionSetTest, ASendWaitsForTheRecordOfAnUnknownPeer) {
  Endpoint a(io, clock, "peer-a", 1);
  Endpoint b(io, clock, "peer-b", 2);
  auto sent = start(io, a.set.sendTo("peer-b", PeerProtocol::taskControl("t1", "pause")));
  ASSERT_TRUE(runIo([&] { return a.set.peerWaiterCount() == 1; }));
  EXPECT_EQ(a.host.discoverRequests, 1);
  clock.advance(1900ms);
  clock.runReady();
  EXPECT_FALSE(sent->done);
  a.host.addRecord("peer-b", b.acceptor.port(), b.identity);
  a.set.peerRecordChanged("peer-b");
  ASSERT_TRUE(runIo([&] { return sent->done; }));
  EXPECT_TRUE(sent->value.value_or(false));
  ASSERT_TRUE(runIo([&] { return !b.host.eventsOf<TaskControl>().empty(); }));
}

// The receiver's answer travels as one value: every member reaches the wire, on the real connections as in
// the recording messenger that pipeline tests use.
TEST_F(PeerConnectionSetTest, ATransferAnswerArrivesAsOneTransferResponse) {
  TransferAnswer answer;
  answer.peer = "peer-b";
  answer.taskId = "t1";
  answer.accepted = true;
  answer.reason = "busy";
  answer.plan = json::object{{"p", 1}};
  answer.directTcp = json::object{{"d", 1}};
  answer.backgroundHttp = json::object{{"b", 2}};
  answer.backgroundHttpRequested = true;
  const std::string wire =
      R"({"type":"transfer_response","taskId":"t1","accepted":true,"reason":"busy","plan":{"p":1},)"
      R"("directTcpV5":{"d":1},"backgroundHttpV1":{"b":2},"backgroundHttpRequested":true})";

  RecordingMessenger recording;
  PeerMessenger& messenger = recording;
  messenger.respondToTransfer(answer);
  ASSERT_EQ(recording.sent.size(), 1u);
  EXPECT_EQ(recording.sent[0].peer, "peer-b");
  EXPECT_EQ(json::serialize(recording.sent[0].message), wire);

  Endpoint a(io, clock, "peer-a", 1);
  Endpoint b(io, clock, "peer-b", 2);
  a.host.addRecord("peer-b", b.acceptor.port(), b.identity);
  a.set.respondToTransfer(answer);
  ASSERT_TRUE(run([&] { return !b.host.eventsOf<TransferResponse>().empty(); }));
  const TransferResponse event = b.host.eventsOf<TransferResponse>()[0];
  EXPECT_EQ(event.fromClientId, "peer-a");
  EXPECT_EQ(event.taskId, "t1");
  EXPECT_TRUE(event.accepted);
  EXPECT_EQ(event.reason, "busy");
  EXPECT_EQ(json::serialize(event.plan), R"({"p":1})");
  EXPECT_EQ(event.directTcpV5, json::object({{"d", 1}}));
  EXPECT_EQ(event.backgroundHttpV1, json::object({{"b", 2}}));
  EXPECT_TRUE(event.backgroundHttpRequested);
}

TEST_F(PeerConnectionSetTest, SendsToUnreachablePeersFailTheirOwnWay) {
  Endpoint a(io, clock, "peer-a", 1);
  // Not in the table: one discover broadcast, then 2 seconds of polls.
  auto direct = start(io, a.set.grantTrust(json::array{}, "peer-nobody", "Linux"));
  ASSERT_TRUE(run([&] { return direct->done; }, 20ms));
  EXPECT_FALSE(*direct->value);
  EXPECT_EQ(a.host.discoverRequests, 1);
  EXPECT_TRUE(a.host.events.empty());

  a.set.sendTaskControl("cancel", "peer-nobody", "t9");
  ASSERT_TRUE(run([&] { return !a.host.events.empty(); }, 20ms));
  const auto* unavailable = std::get_if<PeerErrorEvent>(&a.host.events[0]);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->code, "target_unavailable");
  EXPECT_EQ(unavailable->taskId, "t9");

  auto offer = start(io, a.set.requestTransfer(taskWithFiles(3, "peer-nobody")));
  ASSERT_TRUE(run([&] { return offer->done; }, 20ms));
  EXPECT_FALSE(*offer->value);
  EXPECT_EQ(std::get<TransferUnavailable>(a.host.events.back()).reason, "receiver_offline");

  // Offline without a known endpoint: no wait at all.
  a.host.online = false;
  auto offline = start(io, a.set.readyConnectionFor("peer-nobody"));
  ASSERT_TRUE(runIo([&] { return offline->done; }));
  EXPECT_EQ(*offline->value, nullptr);

  // A page larger than a peer accepts is refused before anything is sent.
  TransferTask huge = taskWithFiles(250, "peer-nobody");
  std::vector<TransferFile> files = huge.fileList().toVector();
  for (auto& file : files) file.relativePath = std::string(4000, 'd') + "/" + file.name;
  huge.files = makeTransferFileList(std::move(files));
  auto tooLarge = start(io, a.set.requestTransfer(huge));
  ASSERT_TRUE(runIo([&] { return tooLarge->done; }));
  EXPECT_FALSE(*tooLarge->value);
  EXPECT_EQ(std::get<TransferUnavailable>(a.host.events.back()).reason, "manifest_page_too_large");
}

TEST_F(PeerConnectionSetTest, AKnownEndpointIsDialledWhileOfflineAndItsKeyIsRequired) {
  Endpoint a(io, clock, "peer-a", 1);
  Endpoint b(io, clock, "peer-b", 2);
  a.host.online = false;
  auto sent = start(io, a.set.sendBackgroundHttpReceipt(
                            std::string(64, 'a'), "peer-b", "t1",
                            KnownEndpoint{"127.0.0.1", b.acceptor.port(), b.identity.publicKey()}));
  ASSERT_TRUE(run([&] { return sent->done; }));
  EXPECT_TRUE(*sent->value);
  ASSERT_TRUE(run([&] { return !b.host.eventsOf<BackgroundHttpReceipt>().empty(); }));

  // The same endpoint with another expected key: the connection is refused.
  a.host.records.clear();
  a.host.generation++;
  auto closing = start(io, PeerConnectionSet::closeForRestart(a.set.takeConnectionsForStop()));
  auto wrong = start(io, a.set.sendBackgroundHttpReceipt(std::string(64, 'a'), "peer-b", "t1",
                                                         KnownEndpoint{"127.0.0.1", b.acceptor.port(),
                                                                       identityFor(7, clock).publicKey()}));
  ASSERT_TRUE(run([&] { return wrong->done; }, 20ms));
  EXPECT_FALSE(*wrong->value);
}

TEST_F(PeerConnectionSetTest, AConnectionWhoseSendFailsIsRemovedAndClosed) {
  Endpoint b(io, clock, "peer-b", 2);
  auto raw = helloPeer(b, "peer-x", 9);
  auto connection = b.set.readyOpenConnectionFor("peer-x");
  ASSERT_NE(connection, nullptr);
  // A message that cannot be signed fails in the send chain, after sendRaw reported it queued.
  EXPECT_TRUE(b.set.sendRaw(connection, json::object{{"type", "ping"}, {"sentAt", std::nan("")}}));
  ASSERT_TRUE(runIo([&] { return raw->ended(); }));
  EXPECT_EQ(b.set.connectionCount(), 0u);
  EXPECT_EQ(b.host.emptied, std::vector<std::string>{"peer-x"});
  EXPECT_FALSE(b.set.sendRaw(connection, PeerProtocol::pong(1)));
}

TEST_F(PeerConnectionSetTest, AnOfferOfAHundredThousandFilesBecomesOneRequest) {
  Endpoint a(io, clock, "peer-a", 1);
  Endpoint b(io, clock, "peer-b", 2);
  a.host.addRecord("peer-b", b.acceptor.port(), b.identity);
  const TransferTask task = taskWithFiles(100000, "peer-b");
  const auto started = std::chrono::steady_clock::now();
  auto offered = start(io, a.set.requestTransfer(task));
  ASSERT_TRUE(run([&] { return !a.host.eventsOf<TransferRequestDelivered>().empty(); }, 1ms));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_TRUE(offered->value.value_or(false));
  const auto requests = b.host.eventsOf<TransferRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].task->at("files").as_array().size(), 100000u);
  EXPECT_TRUE(b.host.errorCodes().empty());
  std::printf(
      "[ info ] 100000-file offer over loopback: dial, hello, offer and 400 signed pages to one "
      "transfer_request in %lld ms\n",
      static_cast<long long>(elapsed.count()));
}

// Pages go out in batches as they are signed. A page over the peer's limit ends the offer with its reason:
// in the first batch before anything is sent (not even a dial), later after the pages before it, which the
// receiver lets expire.
TEST_F(PeerConnectionSetTest, AManifestPageOverThePeerLimitEndsTheOfferWithItsReason) {
  for (const std::int64_t oversizedPage : {std::int64_t{0}, PeerConnectionSet::kManifestSigningBatch}) {
    SCOPED_TRACE("oversized page " + std::to_string(oversizedPage));
    Endpoint a(io, clock, "peer-a", 1);
    Endpoint b(io, clock, "peer-b", 2);
    a.host.addRecord("peer-b", b.acceptor.port(), b.identity);
    TransferTask task = taskWithFiles((oversizedPage + 1) * TransferManifest::kPageSize, "peer-b");
    std::vector<TransferFile> files = task.fileList().toVector();
    for (auto i = static_cast<std::size_t>(oversizedPage * TransferManifest::kPageSize); i < files.size();
         ++i)
      files[i].relativePath = std::string(4000, 'd') + "/" + files[i].name;
    task.files = makeTransferFileList(std::move(files));

    auto offered = start(io, a.set.requestTransfer(task));
    ASSERT_TRUE(runIo([&] { return offered->done; }));
    EXPECT_FALSE(*offered->value);
    EXPECT_EQ(a.host.eventsOf<TransferUnavailable>().back().reason, "manifest_page_too_large");
    if (oversizedPage == 0) {
      EXPECT_EQ(a.set.connectionCount(), 0u);
      continue;
    }
    // The receiver holds the first pages and no request; once the session expires, the sender hears so. A
    // message sent after the pages is acted on after them: once it is, every page was checked (none is still
    // on a worker when the test ends).
    a.set.sendTaskControl("pause", "peer-b", task.taskId);
    ASSERT_TRUE(runIo([&] { return !b.host.eventsOf<TaskControl>().empty(); }));
    clock.advance(InboundManifestSessions::kExpiry);
    ASSERT_TRUE(
        runIo([&] { return a.host.eventsOf<TransferUnavailable>().back().reason == "manifest_timeout"; }));
    EXPECT_TRUE(b.host.eventsOf<TransferRequest>().empty());
  }
}

}  // namespace
}  // namespace marrobel::testing
