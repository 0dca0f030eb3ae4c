// Connections a crowd of clients can open: those without a hello are capped with the idlest closed first, one
// instance identifier holds a few authenticated connections at most, and an authenticated peer never gives
// way.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

#include "app/services/peer/peer_connection_set.hpp"
#include "loopback_acceptor.hpp"
#include "peer_test_support.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

// A listening device with its own connection set. Member order matters: the set is built from the
// identity and the host, and the acceptor's callback uses the set and the host. Declared last, the
// acceptor is destroyed first and drops that callback while both still exist.
struct Device {
  Device(boost::asio::io_context& io, ManualClock& clock)
      : identity(identityFor(2, clock)),
        host("peer-b", identity),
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

class PeerConnectionLimitsTest : public ::testing::Test {
 protected:
  // Leaves the manual clock alone, so time passes only where a test calls clock.advance.
  bool runIo(const std::function<bool()>& done) { return runUntil(io, done, {}); }

  // The returned peer is connected but has sent no hello, so the device counts it as waiting.
  std::unique_ptr<RawPeer> dial(Device& device, const std::string& instanceId, std::uint8_t seed) {
    auto raw = std::make_unique<RawPeer>(io, instanceId, identityFor(seed, clock));
    EXPECT_TRUE(raw->dial(device.acceptor.port()));
    return raw;
  }
  // Also returns when the device closes the connection instead of answering, so callers must check
  // for the hello_ack themselves.
  std::unique_ptr<RawPeer> authenticated(Device& device, const std::string& instanceId, std::uint8_t seed) {
    auto raw = dial(device, instanceId, seed);
    raw->sendSigned(raw->hello());
    EXPECT_TRUE(runIo([&] { return raw->lastOfType("hello_ack").has_value() || raw->ended(); }));
    return raw;
  }

  boost::asio::io_context io;
  ManualClock clock{io};
};

// The peer-x connections all use seed 9, so the fifth is refused for their number and not for a
// differing key.
TEST_F(PeerConnectionLimitsTest, OneInstanceHoldsAtMostFourAuthenticatedConnections) {
  Device b(io, clock);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < PeerConnectionSet::kMaxConnectionsPerPeer; ++i) {
    peers.push_back(authenticated(b, "peer-x", 9));
    ASSERT_TRUE(peers.back()->lastOfType("hello_ack").has_value()) << i;
  }
  auto fifth = authenticated(b, "peer-x", 9);
  ASSERT_TRUE(runIo([&] { return fifth->ended(); }));
  EXPECT_EQ(fifth->closeReason(), std::make_pair(std::uint16_t{1000}, std::string("peer_already_connected")));
  EXPECT_FALSE(fifth->lastOfType("hello_ack").has_value());
  // Another instance is not held to peer-x's count.
  auto other = authenticated(b, "peer-y", 10);
  EXPECT_TRUE(other->lastOfType("hello_ack").has_value());
  // The refusal falls on the newcomer; the four earlier connections stay open.
  for (const auto& peer : peers) EXPECT_FALSE(peer->ended());
  EXPECT_NE(b.set.readyOpenConnectionFor("peer-x"), nullptr);

  // Once one of the four has gone, the next is welcome.
  peers.front()->socket->abort();
  ASSERT_TRUE(runIo([&] { return b.set.connectionCount() == 4 + 1; }));
  auto replacement = authenticated(b, "peer-x", 9);
  EXPECT_TRUE(replacement->lastOfType("hello_ack").has_value());
  EXPECT_FALSE(replacement->ended());
}

// Every client here dials from loopback, so the limit per address is the one that fills up.
TEST_F(PeerConnectionLimitsTest, ConnectionsWithoutAHelloGiveWayOldestFirstButNeverAnAuthenticatedPeer) {
  Device b(io, clock);
  auto peer = authenticated(b, "peer-x", 9);
  ASSERT_TRUE(peer->lastOfType("hello_ack").has_value());
  const std::size_t cap = PeerConnectionSet::kWaitingLimits.perAddress;
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (std::size_t i = 0; i < cap; ++i) {
    silent.push_back(dial(b, "silent", 20));
    // The count starts at 1 for the first silent client although peer-x is connected too, since an
    // authenticated connection is not a waiting one.
    ASSERT_TRUE(runIo([&] { return b.set.waitingConnectionCount() == i + 1; }));
    // Spaces the arrivals 10 ms apart, so no two connections have waited equally long.
    clock.advance(std::chrono::milliseconds(10));
  }
  // Each one more closes the one that has waited longest.
  for (std::size_t next = 0; next < 3; ++next) {
    silent.push_back(dial(b, "silent", 20));
    // With next = 0 the list holds cap + 1 clients and silent[0] must end; with next = 1 it is
    // silent[1], because the first has already gone.
    ASSERT_TRUE(runIo([&] { return silent[next]->ended(); })) << next;
    for (std::size_t i = next + 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->ended()) << i;
    // One came and one went, so the count is back at the cap.
    EXPECT_EQ(b.set.waitingConnectionCount(), cap);
    clock.advance(std::chrono::milliseconds(10));
  }
  // peer-x connected before all the silent clients, so closing purely by age would have picked it
  // first.
  EXPECT_FALSE(peer->ended());
  EXPECT_NE(b.set.readyOpenConnectionFor("peer-x"), nullptr);
  // A hello takes a connection out of the count.
  silent.back()->sendSigned(announcement("hello", "peer-z", silent.back()->identity, "Late", 9999));
  ASSERT_TRUE(runIo([&] { return silent.back()->lastOfType("hello_ack").has_value(); }));
  // The newest client was among the cap waiting ones, and its hello leaves cap - 1 without closing
  // any.
  EXPECT_EQ(b.set.waitingConnectionCount(), cap - 1);
}

}  // namespace
}  // namespace marrobel::testing
