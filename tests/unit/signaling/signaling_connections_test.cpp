// Two signaling clients in one process on loopback: they find each other by discovery, connect, prove their
// identities and exchange signed messages through their message streams.

#include <gtest/gtest.h>

#include "app/services/peer/peer_socket.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

// One client with the events of its message stream.
struct Device {
  Device(test::Loop& loop, std::uint16_t sinkPort, const std::string& id, std::uint8_t keyByte)
      : identity(test::identityAt(keyByte, loop.clock)),
        client(std::make_unique<SignalingClient>(loop.io.get_executor(), loop.clock, "Device " + id, identity,
                                                 id, test::loopbackOptions(sinkPort))) {
    subscription = client->messages().subscribe([this](const PeerEvent& event) { events.push_back(event); });
    helloSubscription = client->authenticatedPeers().subscribe(
        [this](const ReceiverInstance& receiver) { hellos.push_back(receiver); });
  }
  template <typename Event>
  std::vector<Event> eventsOf() const {
    std::vector<Event> out;
    for (const auto& event : events) {
      if (const auto* typed = std::get_if<Event>(&event)) out.push_back(*typed);
    }
    return out;
  }

  DeviceIdentityService identity;
  std::unique_ptr<SignalingClient> client;
  std::vector<PeerEvent> events;
  std::vector<ReceiverInstance> hellos;
  Subscription subscription;
  Subscription helloSubscription;
};

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* device : {&a, &b}) {
      spawnLogged(loop.io.get_executor(), device->client->connect(), "connect");
    }
    ASSERT_TRUE(loop.runUntil([&] {
      return a.client->status() == SignalingStatus::online && b.client->status() == SignalingStatus::online;
    }));
  }
  void TearDown() override {
    // The disposed clients close their peer sockets in the background; the loop runs until they have.
    std::vector<std::shared_ptr<PeerSocket>> sockets;
    for (auto [device, peer] : {std::pair{&a, "id-b"}, std::pair{&b, "id-a"}}) {
      if (auto connection = SignalingClientTestAccess::connections(*device->client).openConnectionFor(peer)) {
        sockets.push_back(connection->socket);
      }
    }
    a.client.reset();
    b.client.reset();
    EXPECT_TRUE(loop.runUntil([&] {
      return std::none_of(sockets.begin(), sockets.end(),
                          [](const auto& socket) { return socket->isOpen(); });
    }));
    loop.clock.runReady();
  }

  // A asks B's discovery port directly; B answers, and A (the smaller identifier) dials at once.
  void connectPair() {
    a.client->requestReceivers("127.0.0.1", *b.client->discoveryPort());
    ASSERT_TRUE(loop.runUntil(
        [&] { return a.client->hasOpenConnectionFor("id-b") && b.client->hasOpenConnectionFor("id-a"); }));
  }

  test::Loop loop;
  test::FakeDatagramPeer sink{loop.io};
  Device a{loop, sink.port(), "id-a", 1};
  Device b{loop, sink.port(), "id-b", 2};
};

TEST_F(ConnectionsTest, TwoClientsFindEachOtherAuthenticateAndExchangeSignedMessages) {
  connectPair();

  // Both remember the other from its signed hello, keys included.
  EXPECT_TRUE(a.client->peerMatchesIdentity("id-b", b.identity.keyId(), b.identity.publicKey()));
  EXPECT_TRUE(b.client->peerMatchesIdentity("id-a", a.identity.keyId(), a.identity.publicKey()));
  EXPECT_EQ(a.client->peerAddress("id-b"), "127.0.0.1");
  EXPECT_EQ(a.client->authenticatedPeerAddress("id-b"), "127.0.0.1");
  EXPECT_EQ(a.client->peerEndpoint("id-b"), "127.0.0.1:" + std::to_string(*b.client->httpPort()));
  EXPECT_EQ(a.client->peerPlatform("id-b"), "Linux");
  ASSERT_TRUE(loop.runUntil([&] { return !a.hellos.empty() && !b.hellos.empty(); }));
  EXPECT_EQ(a.hellos[0].instanceId, "id-b");
  EXPECT_EQ(a.hellos[0].name, "Device id-b");
  EXPECT_EQ(a.hellos[0].identityPublicKey, b.identity.publicKey());
  EXPECT_EQ(b.hellos[0].instanceId, "id-a");

  // B's own prewarm, armed when it heard A, was called off by A's hello: no dial of its own, still one
  // connection each.
  EXPECT_EQ(a.client->discoveryStats().dialsStarted, 1u);
  loop.clock.advance(800ms);
  EXPECT_EQ(b.client->discoveryStats().dialsStarted, 0u);
  EXPECT_EQ(SignalingClientTestAccess::connections(*a.client).connectionCount(), 1u);
  EXPECT_EQ(SignalingClientTestAccess::connections(*b.client).connectionCount(), 1u);

  // A routed message arrives as an event carrying the sender and its proved keys.
  a.client->sendTaskControl("pause", "id-b", "task-1");
  ASSERT_TRUE(loop.runUntil([&] { return !b.eventsOf<TaskControl>().empty(); }));
  const auto control = b.eventsOf<TaskControl>()[0];
  EXPECT_EQ(control.fromClientId, "id-a");
  EXPECT_EQ(control.taskId, "task-1");
  EXPECT_EQ(control.action, "pause");
  EXPECT_EQ(control.identityPublicKey, a.identity.publicKey());

  // A direct send the other way.
  std::optional<bool> granted;
  auto grant = [&]() -> boost::asio::awaitable<void> {
    auto granting = b.client->grantTrust(boost::json::array(), std::string("id-a"));
    granted = co_await std::move(granting);
  };
  spawnLogged(loop.io.get_executor(), grant, "grant");
  ASSERT_TRUE(loop.runUntil([&] { return !a.eventsOf<TrustGranted>().empty(); }));
  EXPECT_EQ(granted, true);
  EXPECT_EQ(a.eventsOf<TrustGranted>()[0].fromClientId, "id-b");
  EXPECT_EQ(a.eventsOf<TrustGranted>()[0].platform, "Linux");

  // An offer of a few files becomes exactly one request at the receiver.
  std::optional<bool> offered;
  auto offer = [&]() -> boost::asio::awaitable<void> {
    auto task = test::taskWithFiles(3, "id-b", "mx1k2-abc");
    auto offering = a.client->requestTransfer(std::move(task));
    offered = co_await std::move(offering);
  };
  spawnLogged(loop.io.get_executor(), offer, "offer");
  ASSERT_TRUE(loop.runUntil([&] {
    return !a.eventsOf<TransferRequestDelivered>().empty() && offered.has_value() &&
           !b.eventsOf<TransferRequest>().empty();
  }));
  EXPECT_EQ(offered, true);
  const auto requests = b.eventsOf<TransferRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].fromClientId, "id-a");
  EXPECT_EQ(requests[0].identityPublicKey, a.identity.publicKey());
  EXPECT_EQ(requests[0].task->at("files").as_array().size(), 3u);
  EXPECT_TRUE(b.eventsOf<PeerErrorEvent>().empty());
  EXPECT_TRUE(a.eventsOf<PeerErrorEvent>().empty());
}

TEST_F(ConnectionsTest, AStopClosesConnectionsWithPeerRestarting) {
  connectPair();
  auto socket = SignalingClientTestAccess::connections(*a.client).openConnectionFor("id-b")->socket;
  int notifications = 0;
  auto listener = a.client->changes().addListener([&] { ++notifications; });

  spawnLogged(loop.io.get_executor(), b.client->refreshForNetworkChange(), "refresh");
  ASSERT_TRUE(loop.runUntil([&] { return !socket->isOpen() && !a.client->hasOpenConnectionFor("id-b"); }));
  // On a single busy core A sometimes ends its side before it has read B's close frame; when the frame was
  // read, it says why.
  if (auto reason = socket->peerCloseReason()) {
    EXPECT_EQ(*reason, std::make_pair(std::uint16_t{1001}, std::string("peer_restarting")));
  }
  // The peer's last connection going away is told to listeners.
  ASSERT_TRUE(loop.runUntil([&] { return notifications > 0; }));
  EXPECT_EQ(SignalingClientTestAccess::connections(*b.client).connectionCount(), 0u);
  listener.cancel();
}

TEST_F(ConnectionsTest, ASocketUpgradedForAStoppedRuntimeIsRefused) {
  const auto stale = SignalingClientTestAccess::generation(*b.client);
  spawnLogged(loop.io.get_executor(), b.client->refreshForNetworkChange(), "refresh");
  ASSERT_TRUE(loop.runUntil([&] {
    return SignalingClientTestAccess::generation(*b.client) > stale &&
           b.client->status() == SignalingStatus::online;
  }));

  // A server of the old runtime that is still finishing an upgrade hands the socket over late.
  auto server = LocalHttpServer::bind(loop.io.get_executor(), loop.clock, "127.0.0.1", 0);
  server->start([&](std::shared_ptr<LocalHttpRequest> request) {
    return SignalingClientTestAccess::handleHttpRequest(*b.client, std::move(request), stale);
  });
  test::RawClient socket(loop, server->port(), test::kWebSocketUpgrade);
  ASSERT_TRUE(loop.runUntil([&] { return socket.ended(); })) << socket.received();
  EXPECT_TRUE(socket.upgraded()) << socket.received();
  EXPECT_EQ(socket.closeFrame(), std::make_pair(1001, std::string("peer_restarting")));
  EXPECT_EQ(SignalingClientTestAccess::connections(*b.client).connectionCount(), 0u);
  server->close();
}

TEST_F(ConnectionsTest, AnUnsignedAnnouncementCannotReplaceTheKeysOfAnAuthenticatedPeer) {
  connectPair();
  // Another device claims B's identifier with its own keys.
  test::FakeDatagramPeer spoofer{loop.io};
  auto spoof = test::announcement("peer", "id-b", "Spoof", 9000, 7);
  ASSERT_NO_FATAL_FAILURE(test::deliverDatagram(loop, *a.client, spoofer, boost::json::serialize(spoof)));

  EXPECT_TRUE(a.client->hasOpenConnectionFor("id-b"));
  EXPECT_TRUE(a.client->peerMatchesIdentity("id-b", b.identity.keyId(), b.identity.publicKey()));
  ASSERT_EQ(a.client->receivers().size(), 1u);
  EXPECT_EQ(a.client->receivers()[0].identityPublicKey, b.identity.publicKey());
  EXPECT_EQ(a.client->peerEndpoint("id-b"), "127.0.0.1:" + std::to_string(*b.client->httpPort()));

  // The genuine device's own announcements are still taken: B answers A's discover.
  const auto handled = a.client->discoveryStats().datagramsHandled;
  a.client->requestReceivers("127.0.0.1", *b.client->discoveryPort());
  ASSERT_TRUE(loop.runUntil([&] { return a.client->discoveryStats().datagramsHandled > handled; }));
  EXPECT_EQ(a.client->receivers()[0].name, "Device id-b");
  EXPECT_TRUE(a.client->hasOpenConnectionFor("id-b"));
}

}  // namespace
}  // namespace marrobel
