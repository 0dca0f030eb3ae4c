// Discovery on a network without a default route (two devices on a direct cable or a switch without a
// router): two signaling clients with the product's ports and broadcast settings, each in a private network
// namespace of its own, joined by a veth pair with addresses and no route beyond their subnet.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/services/signaling/interface_broadcasts.hpp"
#include "network_namespace.hpp"
#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

// What one side saw, read on its own thread and checked on the test's.
struct SideResult {
  bool online = false;
  std::optional<int> httpPort;
  std::optional<int> discoveryPort;
  bool sawOther = false;
  bool bothListed = false;  // both sides listed each other before this side stopped waiting
  std::optional<std::string> otherAddress;
  DiscoveryStats stats;
};

class DiscoveryNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* side : {&a, &b}) {
      if (!side->failure().empty()) {
        GTEST_SKIP() << "Cannot make a private network namespace (" << side->failure()
                     << "); this test needs root or CAP_SYS_ADMIN";
      }
    }
    // A cable between the two: addresses on one subnet, no default route on either side.
    for (const auto& [side, command] : std::vector<std::pair<test::NetworkNamespaceThread*, std::string>>{
             {&a, "ip link set lo up"},
             {&b, "ip link set lo up"},
             {&a, "ip link add mbd0 type veth peer name mbd1 netns " + std::to_string(b.threadId())},
             {&a, "ip addr add 10.201.9.1/24 dev mbd0"},
             {&b, "ip addr add 10.201.9.2/24 dev mbd1"},
             {&a, "ip link set mbd0 up"},
             {&b, "ip link set mbd1 up"},
         }) {
      const std::string failed = side->shell(command);
      if (!failed.empty()) GTEST_SKIP() << "Cannot join two private network namespaces by veth: " << failed;
    }
  }

  // Runs one client with the product's network settings on `side` until both sides list each other (at most
  // 10 s), then gives what it saw. The limited broadcast of going online fails there for want of a route;
  // the directed broadcast of the subnet reaches the other side, which answers.
  std::future<SideResult> runSide(test::NetworkNamespaceThread& side, std::uint8_t key, std::string id,
                                  std::string otherId, std::atomic<bool>& sees, std::atomic<bool>& seen) {
    return side.post([key, id, otherId, &sees, &seen] {
      test::Loop loop;
      SignalingClient client(loop.io.get_executor(), loop.clock, "Device " + id, test::identityFromByte(key),
                             id);
      SideResult result;
      result.online = loop.finish(client.connect()) && client.status() == SignalingStatus::online;
      result.httpPort = client.httpPort();
      result.discoveryPort = client.discoveryPort();
      result.bothListed = loop.runUntil(
          [&] {
            for (const auto& receiver : client.receivers()) {
              if (receiver.instanceId == otherId) sees = true;
            }
            return sees && seen;
          },
          10s);
      result.sawOther = sees;
      result.otherAddress = client.peerAddress(otherId);
      result.stats = client.discoveryStats();
      return result;
    });
  }

  test::NetworkNamespaceThread a;
  test::NetworkNamespaceThread b;
};

TEST_F(DiscoveryNetnsTest, PeersWithoutADefaultRouteFindEachOther) {
  std::atomic<bool> aSeesB{false};
  std::atomic<bool> bSeesA{false};
  auto fromA = runSide(a, 1, "peer-a", "peer-b", aSeesB, bSeesA);
  auto fromB = runSide(b, 2, "peer-b", "peer-a", bSeesA, aSeesB);
  const SideResult resultA = fromA.get();
  const SideResult resultB = fromB.get();

  for (const auto* result : {&resultA, &resultB}) {
    EXPECT_TRUE(result->online);
    // The product's own ports, which only a namespace of the test's own can offer.
    EXPECT_EQ(result->httpPort, 8787);
    EXPECT_EQ(result->discoveryPort, 8788);
    // The limited broadcast had no route.
    EXPECT_GE(result->stats.sendFailures, 1u);
  }
  EXPECT_TRUE(resultA.bothListed && resultB.bothListed);
  EXPECT_TRUE(resultA.sawOther);
  EXPECT_TRUE(resultB.sawOther);
  EXPECT_EQ(resultA.otherAddress, "10.201.9.2");
  EXPECT_EQ(resultB.otherAddress, "10.201.9.1");
}

TEST_F(DiscoveryNetnsTest, InterfaceBroadcastsAreThoseOfInterfacesThatAreUp) {
  for (const std::string command :
       {// A second subnet on the cable, with its broadcast address configured (the first has none: it is
        // derived from the netmask), a /32 that has no broadcast address, and a second address in the first
        // subnet, which gives no second entry.
        "ip addr add 10.203.0.1/16 brd + dev mbd0", "ip addr add 10.204.0.1/32 dev mbd0",
        "ip addr add 10.201.9.7/24 dev mbd0",
        // An interface with an address that is down.
        "ip link add mbx0 type veth peer name mbx1", "ip addr add 10.202.0.1/24 dev mbx0"}) {
    ASSERT_EQ(a.shell(command), "");
  }
  EXPECT_EQ(a.run(interfaceBroadcastAddresses), (std::vector<std::string>{"10.201.9.255", "10.203.255.255"}));
  // Loopback alone gives none.
  EXPECT_TRUE(b.run([] {
                 test::NetworkNamespaceThread::runShell("ip link del mbd1");
                 return interfaceBroadcastAddresses();
               }).empty());
}

TEST_F(DiscoveryNetnsTest, AFailingBroadcastIsLoggedOncePerCauseAndAgainWhenItWorks) {
  const LogLevel level = logLevel();
  setLogLevel(LogLevel::info);
  ::testing::internal::CaptureStderr();
  struct Counts {
    DiscoveryStats stats;
    std::string routeFailure;
  };
  const Counts counts = a.run([] {
    test::Loop loop;
    SignalingClient client(loop.io.get_executor(), loop.clock, "Device", test::identityFromByte(1), "peer-a");
    Counts out;
    if (!loop.finish(client.connect())) return out;
    // Going online, the burst and three ticks: eight broadcasts, each failing towards 255.255.255.255.
    loop.clock.advance(9s);
    // A route appears (a router came up): the next tick gets through.
    out.routeFailure = test::NetworkNamespaceThread::runShell("ip route add default dev mbd0");
    loop.clock.advance(3s);
    out.stats = client.discoveryStats();
    return out;
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  setLogLevel(level);
  ASSERT_EQ(counts.routeFailure, "");

  auto occurrences = [&](const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(counts.stats.broadcasts, 8u);
  EXPECT_EQ(counts.stats.sendFailures, 7u);  // all but the last tick's to 255.255.255.255
  EXPECT_EQ(occurrences("Discovery datagrams to 255.255.255.255:8788 cannot be sent: Network is unreachable"),
            1u)
      << log;
  EXPECT_EQ(occurrences("Discovery datagrams to 255.255.255.255:8788 are sent again"), 1u) << log;
  EXPECT_EQ(occurrences("Discovery datagrams to 10.201.9.255"), 0u) << log;
}

}  // namespace
}  // namespace marrobel
