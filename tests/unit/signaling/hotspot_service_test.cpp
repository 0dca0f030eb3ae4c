/*
 * Drives a HotspotService and a real SignalingClient on loopback through the method channel, the
 * way the host does, and checks how network events turn into reconnects. Time is the loop's clock,
 * which moves only when a test advances it, so delays are checked to the millisecond. Each event
 * goes through the bus to the service, which acts on the client. Listeners record the client's
 * statuses and count the service's own notifications, and the tests compare those records with the
 * expected sequence.
 */
#include <gtest/gtest.h>

#include "app/services/signaling/hotspot_service.hpp"
#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

class HotspotServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = std::make_shared<MethodChannelBus>(loop.io.get_executor());
    client = std::make_unique<SignalingClient>(loop.io.get_executor(), loop.clock, "This device",
                                               test::identityFromByte(1), "id-m",
                                               test::loopbackOptions(broadcast.port()));
    statusListener = client->changes().addListener([this] { statuses.push_back(client->status()); });
    service = std::make_unique<HotspotService>(loop.io.get_executor(), loop.clock, *client,
                                               MethodChannel(bus, "marrobel/hotspot"));
    serviceListener = service->changes().addListener([this] { ++serviceNotifications; });
  }
  // Order matters: the listeners capture this fixture, so they are cancelled before their sources
  // go, and the service was given a reference to the client, so it goes first.
  void TearDown() override {
    serviceListener.cancel();
    statusListener.cancel();
    service.reset();
    client.reset();
    loop.clock.runReady();
  }

  // Calls the library as the host does and waits for the reply.
  MethodResult hostCall(const std::string& method, MethodValue arguments) {
    std::optional<MethodResult> reply;
    bus->invokeLibrary("marrobel/hotspot", method, std::move(arguments),
                       [&](MethodResult result) { reply = std::move(result); });
    // Without a reply this check fails and the fallback below avoids reading an empty optional.
    // That fallback equals the answer expected after dispose, so only this line tells a real
    // notImplemented from silence.
    EXPECT_TRUE(loop.runUntil([&] { return reply.has_value(); }));
    return reply.value_or(MethodResult::notImplemented());
  }
  // Without a message the key is left out altogether, which lets a test see the service's default
  // text.
  static MethodValue event(const std::string& type, std::optional<std::string> message = std::nullopt) {
    MethodMap map{{"type", type}};
    if (message) map["message"] = *message;
    return map;
  }

  // Declared first and so destroyed last, because the members below are built on its io context
  // and clock.
  test::Loop loop;
  test::FakeDatagramPeer broadcast{loop.io};
  std::shared_ptr<MethodChannelBus> bus;
  std::unique_ptr<SignalingClient> client;
  std::unique_ptr<HotspotService> service;
  ListenerHandle statusListener;
  ListenerHandle serviceListener;
  std::vector<SignalingStatus> statuses;
  int serviceNotifications = 0;
};

TEST_F(HotspotServiceTest, ABurstOfChangesConnectsOnce600MsAfterTheLast) {
  // Changes arrive at 0, 200 and 400 ms, so the reaction is due at 1000 ms. The checks fall at 999
  // and 1000 ms; a delay counted from the first change would already have fired at 600 ms.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) loop.clock.advance(200ms);
    EXPECT_EQ(hostCall("hotspotEvent", event("networkChanged", "The network connection changed")).kind,
              MethodResult::Kind::success);
  }
  loop.clock.advance(599ms);
  EXPECT_TRUE(statuses.empty());
  loop.clock.advance(1ms);
  ASSERT_TRUE(loop.runUntil([&] { return client->status() == SignalingStatus::online; }));
  EXPECT_EQ(statuses, (std::vector<SignalingStatus>{SignalingStatus::connecting, SignalingStatus::online}));
  EXPECT_EQ(service->status(), HotspotStatus::idle);
  EXPECT_EQ(serviceNotifications, 0);

  // Online, a change only re-announces (after the discovery burst, before the first tick).
  loop.clock.advance(1600ms);
  const auto broadcasts = client->discoveryStats().broadcasts;
  EXPECT_EQ(broadcasts, 4u);  // going online and the burst
  // Takes the four earlier datagrams off the socket, so that the next receive can only return the
  // new announcement.
  EXPECT_EQ(broadcast.receive(loop, 4).size(), 4u);
  hostCall("hotspotEvent", event("networkChanged"));
  loop.clock.advance(600ms);
  ASSERT_TRUE(loop.runUntil([&] { return client->discoveryStats().broadcasts == broadcasts + 1; }));
  auto sent = broadcast.receive(loop, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("type"), "discover");
  EXPECT_EQ(statuses.size(), 2u);
}

TEST_F(HotspotServiceTest, ALostNetworkRestartsTheRuntimeAtOnce) {
  spawnLogged(loop.io.get_executor(), client->connect(), "connect");
  ASSERT_TRUE(loop.runUntil([&] { return client->status() == SignalingStatus::online; }));
  statuses.clear();
  const auto generation = SignalingClientTestAccess::generation(*client);

  hostCall("hotspotEvent", event("networkChanged"));  // its pending reaction is dropped
  EXPECT_EQ(hostCall("hotspotEvent", event("hotspotStopped")).kind, MethodResult::Kind::success);
  EXPECT_EQ(service->status(), HotspotStatus::error);
  EXPECT_EQ(service->message(), "Temporary network disconnected");
  EXPECT_EQ(serviceNotifications, 1);
  // The loop is not run again before this check, so the whole restart has to be over by the time
  // hostCall returns.
  EXPECT_EQ(statuses, (std::vector<SignalingStatus>{SignalingStatus::offline, SignalingStatus::connecting,
                                                    SignalingStatus::online}));
  EXPECT_EQ(SignalingClientTestAccess::generation(*client), generation + 1);
  loop.clock.advance(1s);
  EXPECT_EQ(statuses.size(), 3u);

  hostCall("hotspotEvent", event("joinedNetworkLost", "Wi-Fi gone"));
  // The event's own message replaces the default text seen above.
  EXPECT_EQ(service->message(), "Wi-Fi gone");
  EXPECT_EQ(SignalingClientTestAccess::generation(*client), generation + 2);
}

TEST_F(HotspotServiceTest, OtherCallsChangeNothing) {
  // A recognised change would leave a timer pending, so an unchanged count shows that nothing was
  // scheduled. It is compared before the clock moves, since advancing could fire such a timer and
  // hide it.
  const auto timers = loop.clock.pendingTimerCount();
  const std::vector<std::pair<std::string, MethodValue>> calls{
      {"somethingElse", event("networkChanged")},
      {"hotspotEvent", MethodList{MethodValue("networkChanged")}},
      {"hotspotEvent", MethodValue()},
      {"hotspotEvent", event("unknownType")},
      {"hotspotEvent", MethodMap{{"message", "no type"}}},
  };
  for (const auto& [method, arguments] : calls) {
    EXPECT_EQ(hostCall(method, arguments).kind, MethodResult::Kind::success) << method;
  }
  EXPECT_EQ(loop.clock.pendingTimerCount(), timers);
  loop.clock.advance(2s);
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(service->status(), HotspotStatus::idle);
  EXPECT_EQ(serviceNotifications, 0);
}

TEST_F(HotspotServiceTest, DisposeRemovesTheHandlerAndThePendingReaction) {
  hostCall("hotspotEvent", event("networkChanged"));
  service->dispose();
  // Well past the 600 ms delay: a surviving reaction would have started connecting and recorded a
  // status.
  loop.clock.advance(1s);
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(hostCall("hotspotEvent", event("networkChanged")).kind, MethodResult::Kind::notImplemented);
}

}  // namespace
}  // namespace marrobel
