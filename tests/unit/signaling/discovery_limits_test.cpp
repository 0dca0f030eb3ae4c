// Discovery seen from a hostile sender: replies go only to sources inside the local subnets and only so
// often, and announcements make discovery dial only into the local network, a few peers at a time.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <memory>
#include <string>

#include "app/services/signaling/local_subnets.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "signaling_client_test_access.hpp"
#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using test::announcement;

class DiscoveryLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<SignalingClient>(loop.io.get_executor(), loop.clock, "This device",
                                               test::identityFromByte(1), "id-m",
                                               test::loopbackOptions(broadcast.port()));
    ASSERT_NO_FATAL_FAILURE(test::goOnline(loop, *client, broadcast));
  }
  void TearDown() override { test::closeClient(listener, client, loop); }

  // Hands a datagram to the client as if it came from `address`.
  void receive(const boost::json::object& message, const std::string& address) {
    SignalingClientTestAccess::handleDatagram(*client, boost::json::serialize(message), address, peer.port());
  }
  static boost::json::object pairable(const std::string& instanceId, int webSocketPort) {
    auto message = announcement("peer", instanceId, "Pairable", webSocketPort);
    message["capabilities"] = boost::json::object{{"standaloneTrustedPairing", true}};
    return message;
  }

  test::Loop loop;
  test::FakeDatagramPeer broadcast{loop.io};
  test::FakeDatagramPeer peer{loop.io};
  std::unique_ptr<SignalingClient> client;
  ListenerHandle listener;
};

TEST(LocalSubnetsTest, AnAddressIsInsideOnlyASubnetThatHoldsIt) {
  const std::vector<Ipv4Subnet> subnets{{0x0A000000, 0xFFFFFF00}, {0x7F000000, 0xFF000000}};  // 10.0.0/24, lo
  struct Case {
    const char* address;
    bool inside;
  };
  for (const Case c : {Case{"10.0.0.7", true}, Case{"10.0.1.7", false}, Case{"127.8.9.1", true},
                       Case{"203.0.113.5", false}, Case{"not an address", false}, Case{"::1", false}}) {
    EXPECT_EQ(isInsideSubnets(subnets, c.address), c.inside) << c.address;
  }
  EXPECT_TRUE(isInsideSubnets(localInterfaceSubnets(), "127.0.0.1"));
}

TEST_F(DiscoveryLimitsTest, OneSourceGetsAFewRepliesPerSecondAndOutsidersNone) {
  const auto discover = announcement("discover", "id-a");
  const auto sent = [&] { return client->discoveryStats().datagramsSent; };
  struct Step {
    const char* what;
    std::string address;
    std::chrono::milliseconds after;
    bool answered;
  };
  const std::vector<Step> steps{
      {"1st", "127.0.0.1", 0ms, true},
      {"2nd", "127.0.0.1", 100ms, true},
      {"3rd", "127.0.0.1", 100ms, true},
      {"4th", "127.0.0.1", 100ms, true},
      {"5th in the second", "127.0.0.1", 100ms, false},
      {"another source meanwhile", "127.0.0.2", 0ms, true},
      {"a second after the 1st", "127.0.0.1", 600ms, true},
      {"outside every local subnet", "203.0.113.5", 5s, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    loop.clock.advance(step.after);
    const auto before = sent();
    const auto unanswered = client->discoveryStats().discoversUnanswered;
    receive(discover, step.address);
    EXPECT_EQ(sent() - before, step.answered ? 1u : 0u);
    EXPECT_EQ(client->discoveryStats().discoversUnanswered - unanswered, step.answered ? 0u : 1u);
  }
}

TEST_F(DiscoveryLimitsTest, DiscoveryDialsOnlyIntoTheLocalNetworkAndAFewAtOnce) {
  // "id-m" is the smaller identifier: it dials every pairable peer it learns of at once. Nobody listens on
  // the announced ports; the dials fail on their own.
  receive(pairable("id-outside", 9000), "203.0.113.5");
  EXPECT_EQ(client->discoveryStats().dialsStarted, 0u);
  EXPECT_EQ(client->discoveryStats().dialsWithheld, 1u);

  for (int i = 0; i < 6; ++i) receive(pairable("id-p" + std::to_string(i), 1 + i), "127.0.0.1");
  EXPECT_EQ(client->discoveryStats().dialsStarted, SignalingClient::maxDiscoveryDials);
  EXPECT_EQ(client->discoveryStats().dialsWithheld, 1u + 6 - SignalingClient::maxDiscoveryDials);
  auto& connections = SignalingClientTestAccess::connections(*client);
  EXPECT_EQ(connections.backgroundDialCount(), SignalingClient::maxDiscoveryDials);
  ASSERT_TRUE(loop.runUntil([&] { return connections.backgroundDialCount() == 0; }));
}

TEST_F(DiscoveryLimitsTest, ASilentPeerIsProbedOnlyInsideTheLocalNetwork) {
  receive(announcement("peer", "id-outside", "Outside", 9000), "203.0.113.5");
  receive(announcement("peer", "id-inside", "Inside", 9001), "127.0.0.1");
  const auto sends = [&] {
    const DiscoveryStats stats = client->discoveryStats();
    return stats.datagramsSent + stats.sendFailures - stats.broadcasts;
  };
  const auto before = sends();
  // Past the time a peer counts as fresh, each tick probes the silent peers it still remembers.
  for (int tick = 0; tick < 3; ++tick) {
    loop.clock.advance(3s);
    loop.io.restart();
    loop.io.poll();
  }
  // Every datagram sent besides the broadcasts reached the peer inside; none went to the outside address.
  const auto sent = sends() - before;
  EXPECT_GE(sent, 1u);
  for (const auto& probe : peer.receive(loop, sent)) EXPECT_EQ(probe.at("type").as_string(), "discover");
}

}  // namespace
}  // namespace marrobel
