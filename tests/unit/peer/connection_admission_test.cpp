// The caps on connections that have not shown who they are: who gets in, who gives way and in which order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/peer/connection_admission.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionAdmissionTest, TheIdlestGivesWayToANewcomerAtEachCap) {
  const SteadyTime t0{};
  struct Arrival {
    std::uint64_t id;
    std::string address;
  };
  struct Case {
    const char* name;
    ConnectionAdmission::Limits limits;
    std::vector<Arrival> before;         // admitted one second apart, in this order
    std::vector<std::uint64_t> touched;  // active again just before the newcomer
    Arrival newcomer;
    std::vector<std::uint64_t> evicted;
  };
  const std::vector<Case> cases{
      {"below both caps", {3, 2}, {{1, "a"}, {2, "b"}}, {}, {3, "a"}, {}},
      {"at the address cap: the address's oldest", {8, 2}, {{1, "a"}, {2, "b"}, {3, "a"}}, {}, {4, "a"}, {1}},
      {"at the address cap: the idlest, not the oldest", {8, 2}, {{1, "a"}, {2, "a"}}, {1}, {3, "a"}, {2}},
      {"other addresses untouched by the address cap", {8, 1}, {{1, "b"}, {2, "a"}}, {}, {3, "a"}, {2}},
      {"at the global cap: the idlest of any address",
       {3, 3},
       {{1, "b"}, {2, "a"}, {3, "c"}},
       {1},
       {4, "a"},
       {2}},
      {"unknown addresses share one count", {8, 1}, {{1, ""}}, {}, {2, ""}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionAdmission admission(c.limits);
    SteadyTime now = t0;
    for (const Arrival& arrival : c.before) {
      EXPECT_TRUE(admission.admit(arrival.id, arrival.address, now).empty());
      now += 1s;
    }
    for (std::uint64_t id : c.touched) admission.touch(id, now);
    now += 1s;
    EXPECT_EQ(admission.admit(c.newcomer.id, c.newcomer.address, now), c.evicted);
    EXPECT_TRUE(admission.contains(c.newcomer.id));
    for (std::uint64_t id : c.evicted) EXPECT_FALSE(admission.contains(id));
    EXPECT_LE(admission.size(), c.limits.total);
    EXPECT_LE(admission.countFor(c.newcomer.address), c.limits.perAddress);
  }
}

TEST(ConnectionAdmissionTest, AReleasedConnectionIsNeverGivenToClose) {
  ConnectionAdmission admission({2, 2});
  const SteadyTime t0{};
  admission.admit(1, "a", t0);
  admission.admit(2, "a", t0 + 1s);
  // The first showed who it is (an authenticated peer, a request being served): no longer anybody's to close.
  admission.release(1);
  EXPECT_TRUE(admission.admit(3, "a", t0 + 2s).empty());
  EXPECT_EQ(admission.admit(4, "a", t0 + 3s), std::vector<std::uint64_t>{2});
  admission.release(99);  // unknown: ignored
  EXPECT_EQ(admission.size(), 2u);
  EXPECT_EQ(admission.takeIdlest(), 3u);
  EXPECT_EQ(admission.takeIdlest(), 4u);
  EXPECT_EQ(admission.takeIdlest(), std::nullopt);
  EXPECT_EQ(admission.countFor("a"), 0u);
}

}  // namespace
}  // namespace marrobel::peer
