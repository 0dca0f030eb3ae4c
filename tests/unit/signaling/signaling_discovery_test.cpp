/*
 * Drives one signaling client through peer discovery over real datagrams on loopback, with time
 * moved by a manual clock. The client sits between two fake sockets: one stands where its
 * broadcasts land, the other plays a second device that announces itself and receives answers and
 * probes. A test usually goes online with start(), delivers announcements, advances the clock, and
 * then checks the published receivers, the change notifications and the datagrams sent. Those
 * datagrams are counted from the client's own statistics against a mark, and broadcasts have to be
 * taken before unicasts because the total counter includes both.
 */
#include <gtest/gtest.h>

#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using test::announcement;

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broadcast port in the options is that of the fake socket, so the client's discover
    // broadcasts arrive where the test can read them. The identifier "id-m" sits in the middle of
    // the alphabet, which lets the prewarm test pick peers that sort before and after it.
    client = std::make_unique<SignalingClient>(loop.io.get_executor(), loop.clock, "This device",
                                               test::identityFromByte(1), "id-m",
                                               test::loopbackOptions(broadcast.port()));
    changeListener = client->changes().addListener([this] { ++notifications; });
  }
  void TearDown() override { test::closeClient(changeListener, client, loop); }

  // Brings the client online and ends with mark(), so what was sent while going online is not
  // counted later. A fatal failure in here leaves this helper but not the test that called it.
  void start() {
    ASSERT_NO_FATAL_FAILURE(test::goOnline(loop, *client, broadcast));
    EXPECT_TRUE(peer.drain().empty());
    mark();
  }
  // Reads the port without checking that there is one, so it is for use after start().
  std::uint16_t discoveryPort() const { return static_cast<std::uint16_t>(*client->discoveryPort()); }
  // Sends from the fake peer and runs the loop until the client has handled it.
  void deliver(const boost::json::object& message) { deliverRaw(boost::json::serialize(message)); }
  // Takes plain text, not a JSON object, so that a test can send bytes that are no valid message
  // at all.
  void deliverRaw(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(test::deliverDatagram(loop, *client, peer, text));
  }
  // Moves the manual clock; the timers that fall due run inside.
  void advance(std::chrono::milliseconds duration) { loop.clock.advance(duration); }

  // What the client sent since the last mark, by its own counters: discover broadcasts (to `broadcast`) and
  // unicast datagrams (answers and probes, all to `peer` here). The datagrams themselves are taken as they
  // arrive, so a count of 0 means nothing was sent, not "nothing yet".
  void mark() { marked = client->discoveryStats(); }
  // Advances the mark as it counts, so a second call sees just what came after the first. A
  // broadcast raises both counters, so its count is added to the marked total too. Example: a tick
  // with one broadcast and one probe raises broadcasts by 1 and datagramsSent by 2; after this
  // call the marked total has gone up by 1, which leaves 1 unicast.
  std::vector<boost::json::object> broadcastsSinceMark() {
    const auto stats = client->discoveryStats();
    // The marked failure count is not moved forward here, so a send that failed since the last
    // mark() fails this check on later calls too.
    EXPECT_EQ(stats.sendFailures, marked.sendFailures);
    const auto count = stats.broadcasts - marked.broadcasts;
    marked.broadcasts = stats.broadcasts;
    marked.datagramsSent += count;
    auto received = broadcast.receive(loop, count);
    EXPECT_EQ(received.size(), count);
    return received;
  }
  std::vector<boost::json::object> unicastsSinceMark() {
    const auto stats = client->discoveryStats();
    // A broadcast not yet taken would be counted below as a unicast, and the fake peer would then
    // wait for a datagram that went to the other socket.
    EXPECT_EQ(stats.broadcasts, marked.broadcasts) << "take the broadcasts first";
    const auto count = stats.datagramsSent - marked.datagramsSent;
    marked.datagramsSent = stats.datagramsSent;
    auto received = peer.receive(loop, count);
    EXPECT_EQ(received.size(), count);
    return received;
  }
  // Keeps the order of the published list, so a test can check the sorting as well as the
  // contents.
  std::vector<std::string> receiverIds() const {
    std::vector<std::string> ids;
    for (const auto& receiver : client->receivers()) ids.push_back(receiver.instanceId);
    return ids;
  }

  // Declared first and so destroyed last: the fake sockets and the client are built on its io
  // context.
  test::Loop loop;
  test::FakeDatagramPeer broadcast{loop.io};  // where broadcasts land
  test::FakeDatagramPeer peer{loop.io};       // another device
  std::unique_ptr<SignalingClient> client;
  ListenerHandle changeListener;
  // Tests set this back to 0 after start() and before the step they measure, so notifications from
  // going online do not count.
  int notifications = 0;
  DiscoveryStats marked;
};

TEST_F(DiscoveryTest, AnnouncementHasItsKeysInOrder) {
  // Before the client is online there is no bound port and no start time to announce: the payload
  // carries 8787 and null. Once online it has the port of the running HTTP server instead.
  auto before = client->identityPayload("discover", 1);
  EXPECT_EQ(before.at("webSocketPort").as_int64(), 8787);
  EXPECT_TRUE(before.at("onlineSince").is_null());

  start();
  auto payload = client->identityPayload("peer", 1);
  // The keys are compared as a list because comparing two JSON objects ignores their order. The
  // capabilities below are compared as serialized text for the same reason.
  std::vector<std::string> keys;
  for (const auto& entry : payload) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "service", "protocolVersion", "instanceId", "deviceKey",
                                            "identityPublicKey", "name", "platform", "browser",
                                            "webSocketPort", "onlineSince", "capabilities"}));
  EXPECT_EQ(payload.at("type"), "peer");
  EXPECT_EQ(payload.at("service"), "marrobel-peer");
  EXPECT_EQ(std::string(payload.at("deviceKey").as_string()), client->deviceKey());
  // The device key is derived from the public key, so a receiver can check one against the other.
  // The tests with forged keys rest on this relation.
  EXPECT_EQ(
      DeviceIdentityService::keyIdForPublicKey(std::string(payload.at("identityPublicKey").as_string())),
      client->deviceKey());
  EXPECT_EQ(payload.at("platform"), "Linux");
  EXPECT_EQ(payload.at("webSocketPort").as_int64(), *client->httpPort());
  // The manual clock starts at 2024-01-01T00:00:00Z.
  EXPECT_EQ(payload.at("onlineSince"), "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(boost::json::serialize(payload.at("capabilities")),
            R"({"resume":true,"contentHash":"sha256-stream","dedupeFingerprint":"size+sample-sha256-v3",)"
            R"("contentDedupe":true,"implicitTasks":true,"bidirectional":true,"directPeerSignaling":true,)"
            R"("trustedDeferredDelivery":true,"standaloneTrustedPairing":true,"folderTreeV1":true,)"
            R"("signedSignaling":"ed25519-v1"})");
}

TEST_F(DiscoveryTest, GoingOnlineBroadcastsThenBurstsThenTicksEveryThreeSeconds) {
  // Connects directly, not through start(), whose mark() would leave the first broadcast out of
  // the count.
  ASSERT_TRUE(loop.finish(client->connect()));
  auto first = broadcastsSinceMark();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("type"), "discover");

  // (time since online, discover datagrams expected in the step that ends there)
  const std::vector<std::pair<std::chrono::milliseconds, std::size_t>> steps{
      {249ms, 0},  {250ms, 1},  {749ms, 0},  {750ms, 1},  {1499ms, 0}, {1500ms, 1},
      {2999ms, 0}, {3000ms, 1}, {5999ms, 0}, {6000ms, 1}, {9000ms, 1}};
  // The table holds absolute times, and the loop advances by the difference. Going from 249 ms to
  // 250 ms is a step of 1 ms, so a timer that fires one millisecond early or late shows up as a
  // wrong count.
  std::chrono::milliseconds now{0};
  for (auto [at, expected] : steps) {
    advance(at - now);
    now = at;
    EXPECT_EQ(broadcastsSinceMark().size(), expected) << "at " << at.count() << " ms";
  }
}

TEST_F(DiscoveryTest, DiscoverIsAnsweredAtItsSourceAndThePeerIsPublished) {
  start();
  notifications = 0;
  deliver(announcement("discover", "id-z", "Phone", 9100));
  auto answers = unicastsSinceMark();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].at("type"), "peer");
  EXPECT_EQ(answers[0].at("instanceId"), "id-m");

  ASSERT_EQ(client->receivers().size(), 1u);
  const auto& receiver = client->receivers()[0];
  EXPECT_EQ(receiver.instanceId, "id-z");
  EXPECT_EQ(receiver.name, "Phone");
  EXPECT_EQ(receiver.platform, "Android");
  EXPECT_TRUE(receiver.supportsResume);
  // The helper announces the keys of identity 7 when the test names no others.
  EXPECT_EQ(receiver.deviceKey, test::identityFromByte(7).keyId());
  EXPECT_EQ(client->peerEndpoint("id-z"), "127.0.0.1:9100");
  EXPECT_EQ(client->peerAddress("id-z"), "127.0.0.1");
  // A discovery record is nobody's proof: file data never goes to its address.
  EXPECT_EQ(client->authenticatedPeerAddress("id-z"), std::nullopt);
  EXPECT_EQ(notifications, 1);

  // A "peer" answer is remembered but not answered.
  deliver(announcement("peer", "id-y", "Laptop"));
  EXPECT_TRUE(unicastsSinceMark().empty());
  EXPECT_EQ(receiverIds(), (std::vector<std::string>{"id-y", "id-z"}));  // sorted by name: Laptop, Phone
}

TEST_F(DiscoveryTest, ForeignOrMalformedDatagramsAreNeitherRememberedNorAnswered) {
  start();
  // The altered messages below each start from a valid discover and change one field, so a refusal
  // can be put down to that field. A discover is used because it would normally be both answered
  // and remembered.
  auto withVersion2 = announcement("discover", "id-a");
  withVersion2["protocolVersion"] = 2;
  auto otherService = announcement("discover", "id-a");
  otherService["service"] = "someone-else";
  auto otherType = announcement("hello", "id-a");
  auto realVersion = announcement("discover", "id-a");
  // Boost.JSON writes this double as 1E0, which parses back as a double. The number equals the
  // right version, so it is the type that gets it refused.
  realVersion["protocolVersion"] = 1.0;
  auto portAsText = announcement("discover", "id-a");
  portAsText["webSocketPort"] = "9000";
  auto capabilitiesList = announcement("discover", "id-a");
  capabilitiesList["capabilities"] = boost::json::array{};
  auto onlineSinceNumber = announcement("discover", "id-a");
  onlineSinceNumber["onlineSince"] = 5;
  const std::vector<std::pair<std::string, std::string>> cases{
      {"version 2", boost::json::serialize(withVersion2)},
      {"other service", boost::json::serialize(otherService)},
      {"other type", boost::json::serialize(otherType)},
      {"version as real", boost::json::serialize(realVersion)},
      {"port as text", boost::json::serialize(portAsText)},
      {"capabilities list", boost::json::serialize(capabilitiesList)},
      {"onlineSince number", boost::json::serialize(onlineSinceNumber)},
      {"not json", "discover me"},
      {"array", "[1,2]"},
      {"bad utf-8", std::string("{\"type\":\"discover\",\"name\":\"\xC3\x28\"}")},
  };
  for (const auto& [what, text] : cases) {
    deliverRaw(text);
    EXPECT_TRUE(unicastsSinceMark().empty()) << what;
    EXPECT_TRUE(client->receivers().empty()) << what;
  }
}

TEST_F(DiscoveryTest, DiscoversThatAreNotRememberedAreAnsweredOnlyWhenTheirKeysHoldTogether) {
  start();
  auto own = announcement("discover", "id-m");
  auto badPort = announcement("discover", "id-a", "A", 70000);
  auto zeroPort = announcement("discover", "id-a", "A", 0);
  auto forgedKey = announcement("discover", "id-a");
  forgedKey["deviceKey"] = test::identityFromByte(9).keyId();  // not the key id of the announced key
  auto keyWithoutPublicKey = announcement("discover", "id-a");
  keyWithoutPublicKey.erase("identityPublicKey");
  auto garbageKey = announcement("discover", "id-a");
  garbageKey["identityPublicKey"] = "not a key";
  // The number of answers expected for a discover that must not enter the peer table.
  struct Case {
    boost::json::object message;
    std::size_t answers;
  };
  // The first three have matching keys and are answered, though the client's own identifier and
  // the ports 70000 and 0 give no peer to list. The last three have keys that do not fit together,
  // so they get no answer and make up the 3 in discoversUnanswered.
  for (const auto& c : {Case{own, 1}, Case{badPort, 1}, Case{zeroPort, 1}, Case{forgedKey, 0},
                        Case{keyWithoutPublicKey, 0}, Case{garbageKey, 0}}) {
    deliver(c.message);
    EXPECT_EQ(unicastsSinceMark().size(), c.answers) << boost::json::serialize(c.message);
    EXPECT_TRUE(client->receivers().empty()) << boost::json::serialize(c.message);
  }
  EXPECT_EQ(client->discoveryStats().discoversUnanswered, 3u);
}

TEST_F(DiscoveryTest, AnnouncedTextsAreSanitised) {
  start();
  std::string longName;
  // Every tenth character is a control character, 10 in all, which leaves 90 letters. They must be
  // removed before the cut to 64: cutting first would keep 6 of them among the first 64 characters
  // and leave a name of 58 letters.
  for (int i = 0; i < 100; ++i) longName += (i % 10 == 5) ? '\x07' : static_cast<char>('a' + i % 26);
  std::string expectedName;
  for (char c : longName) {
    if (c != '\x07' && expectedName.size() < 64) expectedName += c;
  }
  auto named = announcement("peer", "id-1", longName);
  auto blank = announcement("peer", "id-2", " \t  ");
  blank.erase("platform");
  // Without a public key, a device key can only be empty: a 15-character one is dropped as invalid.
  auto shortKey = announcement("peer", "id-3", "Short");
  shortKey["deviceKey"] = "abcdefghijklmno";
  shortKey.erase("identityPublicKey");
  auto badPublicKey = announcement("peer", "id-4", "Bad key");
  badPublicKey["identityPublicKey"] = "AAAA";
  // With a null device key there is nothing for the bad public key to contradict, so the peer is
  // still listed, with its public key left empty.
  badPublicKey["deviceKey"] = nullptr;
  // A name of 63 ASCII characters and one character outside the basic plane (two UTF-16 units) is cut before
  // it.
  auto astral = announcement("peer", "id-5", std::string(63, 'x') + "\xF0\x9F\x98\x80");
  for (const auto& message : {named, blank, shortKey, badPublicKey, astral}) deliver(message);

  auto find = [&](const std::string& id) {
    for (const auto& receiver : client->receivers()) {
      if (receiver.instanceId == id) return receiver;
    }
    // The blank record returned next would satisfy the checks for an empty key, so a missing peer
    // has to be reported as a failure here.
    ADD_FAILURE() << id << " not published";
    return ReceiverInstance{};
  };
  EXPECT_EQ(find("id-1").name, expectedName);
  EXPECT_EQ(find("id-2").name, "Unnamed device");
  EXPECT_EQ(find("id-2").platform, "unknown");
  EXPECT_EQ(find("id-3").deviceKey, "");
  EXPECT_EQ(find("id-4").identityPublicKey, "");
  // 63 units and the 2 of the last character make 65, one over the limit of 64. Cutting at exactly
  // 64 would leave half a surrogate pair, so the whole character goes.
  EXPECT_EQ(find("id-5").name, std::string(63, 'x'));
}

TEST_F(DiscoveryTest, OnlyVisibleChangesRepublishButAMoveAlwaysNotifies) {
  start();
  deliver(announcement("peer", "id-z", "Phone", 9100));
  ASSERT_EQ(client->receivers().size(), 1u);
  notifications = 0;

  // Browser and capabilities do not count as visible changes: listeners are not told, and the
  // published record keeps its old values even though the datagram was handled.
  auto browserChanged = announcement("peer", "id-z", "Phone", 9100);
  browserChanged["browser"] = "Firefox";
  browserChanged["capabilities"] = boost::json::object{{"contentDedupe", true}};
  deliver(browserChanged);
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(client->receivers()[0].supportsContentDedupe);  // the published record stays as it was

  // A new port under the same name is a move. It is notified once, and peerEndpoint() gives the
  // new port.
  deliver(announcement("peer", "id-z", "Phone", 9200));
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(client->peerEndpoint("id-z"), "127.0.0.1:9200");

  deliver(announcement("peer", "id-z", "Renamed", 9200));
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(client->receivers()[0].name, "Renamed");
}

// A peer heard once at `heardAt` after going online; the tick runs at 3, 6, 9 … s.
struct ExpiryCase {
  std::chrono::milliseconds heardAt;
  // The first tick at which the peer has been silent for 6 s. Heard at 500 ms, it has been silent
  // for 5500 ms at the 6 s tick, which is too short, so the probe goes out at 9 s.
  std::chrono::milliseconds firstProbe;
  // The first tick with at least 12 s of silence. Heard at 2900 ms, the peer has been silent for
  // 9100 ms at 12 s and for 12100 ms at 15 s, so it goes at 15 s.
  std::chrono::milliseconds removedAt;
};

// GoogleTest builds a new fixture for each case, so the times count from that case's own start().
class DiscoveryExpiryTest : public DiscoveryTest, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(DiscoveryExpiryTest, SilentPeerIsProbedTwiceThenRemoved) {
  const auto param = GetParam();
  start();
  std::chrono::milliseconds now{0};
  auto moveTo = [&](std::chrono::milliseconds at) {
    advance(at - now);
    now = at;
  };
  moveTo(param.heardAt);
  deliver(announcement("peer", "id-z"));
  ASSERT_EQ(client->receivers().size(), 1u);

  moveTo(param.firstProbe - 1ms);
  // Ticks passed on the way here have sent discover broadcasts as well. They are taken and ignored
  // so that the unicast count holds just the probes.
  broadcastsSinceMark();
  EXPECT_TRUE(unicastsSinceMark().empty());
  moveTo(param.firstProbe);
  broadcastsSinceMark();
  auto probe = unicastsSinceMark();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].at("type"), "discover");
  moveTo(param.firstProbe + 3000ms);
  broadcastsSinceMark();
  EXPECT_EQ(unicastsSinceMark().size(), 1u);

  // Removal comes two ticks after the first probe. Until a millisecond before it the peer stays
  // listed, and no third probe is sent.
  moveTo(param.removedAt - 1ms);
  EXPECT_EQ(client->receivers().size(), 1u);
  broadcastsSinceMark();
  EXPECT_TRUE(unicastsSinceMark().empty());
  moveTo(param.removedAt);
  EXPECT_TRUE(client->receivers().empty());
  EXPECT_EQ(SignalingClientTestAccess::peerCount(*client), 0u);
  const auto silence = param.removedAt - param.heardAt;
  EXPECT_GE(silence, 12000ms);
  // Silence is checked on ticks, so removal can come up to one 3 s tick after the 12 s limit, but
  // not a full tick.
  EXPECT_LT(silence, 15000ms);
}

INSTANTIATE_TEST_SUITE_P(Phases, DiscoveryExpiryTest,
                         ::testing::Values(ExpiryCase{0ms, 6000ms, 12000ms},
                                           ExpiryCase{500ms, 9000ms, 15000ms},
                                           ExpiryCase{2900ms, 9000ms, 15000ms}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& info) {
                           // GoogleTest takes just letters, digits and underscores in these names,
                           // so the value is written as in "HeardAt500Ms".
                           return "HeardAt" + std::to_string(info.param.heardAt.count()) + "Ms";
                         });

TEST_F(DiscoveryTest, AnAnnouncementEndsProbing) {
  start();
  deliver(announcement("peer", "id-z"));
  // Only the unicast datagrams are of interest here: the probes.
  auto probes = [&] {
    broadcastsSinceMark();
    return unicastsSinceMark().size();
  };
  advance(6000ms);
  EXPECT_EQ(probes(), 1u);                // first probe
  deliver(announcement("peer", "id-z"));  // the answer, at 6 s
  // Without the answer, this tick would have sent the second probe and the one at 12 s would have
  // removed the peer. The answer restarts the silence at 6 s, which moves the removal to 18 s.
  advance(3000ms);
  EXPECT_EQ(probes(), 0u);  // fresh again at 9 s
  advance(3000ms);
  EXPECT_EQ(probes(), 1u);  // probing starts over at 12 s
  advance(3000ms);
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(client->receivers().size(), 1u);
  advance(3000ms);
  EXPECT_TRUE(client->receivers().empty());  // 12 s after the answer
}

TEST_F(DiscoveryTest, TheTableIsBoundedAndQuietEntriesGiveWay) {
  start();
  const auto handledBefore = client->discoveryStats().datagramsHandled;
  // The expected count is worked out from handledBefore and an index that starts at 0, so this can
  // be called once per test, before other datagrams are delivered. The entries carry no keys and
  // differ in their identifiers.
  auto flood = [&](const std::string& prefix, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto message = announcement("peer", prefix + std::to_string(i));
      message.erase("identityPublicKey");
      message.erase("deviceKey");
      peer.send(message, discoveryPort());
      if (i % 16 == 15 || i + 1 == count) {
        // Keep the socket buffer from overflowing: let the client catch up.
        const auto sent = handledBefore + i + 1;
        ASSERT_TRUE(loop.runUntil([&] { return client->discoveryStats().datagramsHandled == sent; }));
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(flood("fake-", SignalingClient::maxPeers + 100));
  EXPECT_EQ(SignalingClientTestAccess::peerCount(*client), SignalingClient::maxPeers);
  EXPECT_EQ(client->receivers().size(), SignalingClient::maxPeers);

  // While every entry is fresh, a newcomer waits; once they have gone quiet it takes the place of one.
  deliver(announcement("peer", "real"));
  // The refused newcomer is not kept for later: it gets in below because it announces itself
  // again.
  auto before = receiverIds();
  EXPECT_EQ(std::count(before.begin(), before.end(), "real"), 0);
  // Together 7 s: past the 6 s of silence at which a peer is probed, but short of the 12 s at
  // which it is removed. The newcomer therefore gets its place by displacing an entry, not because
  // the table has emptied.
  loop.clock.advance(2000ms);
  loop.clock.advance(5000ms);
  deliver(announcement("peer", "real"));
  auto ids = receiverIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "real"), 1);
  EXPECT_LE(SignalingClientTestAccess::peerCount(*client), SignalingClient::maxPeers);
}

TEST_F(DiscoveryTest, PrewarmDialsAtOnceFromTheSmallerIdentifierElseAfter750Ms) {
  std::vector<std::string> dials;
  // Set before going online, so that no dial is missed.
  SignalingClientTestAccess::setDialHook(*client, [&](const std::string& id) { dials.push_back(id); });
  start();
  // Replaces the capabilities with the one that makes a peer eligible for prewarming.
  auto pairing = [](const std::string& id) {
    auto message = announcement("peer", id);
    message["capabilities"] = boost::json::object{{"standaloneTrustedPairing", true}};
    return message;
  };

  deliver(pairing("id-z"));  // "id-m" < "id-z": this device dials first
  EXPECT_EQ(dials, (std::vector<std::string>{"id-z"}));

  dials.clear();
  deliver(pairing("id-a"));  // the other one dials first; this one waits
  deliver(pairing("id-a"));  // a second datagram does not arm a second timer
  EXPECT_TRUE(dials.empty());
  advance(749ms);
  EXPECT_TRUE(dials.empty());
  advance(1ms);
  EXPECT_EQ(dials, (std::vector<std::string>{"id-a"}));
  // Well past the 750 ms a second timer would have needed, so a dial from the repeated datagram
  // would show up here.
  advance(2000ms);
  EXPECT_EQ(dials.size(), 1u);
  EXPECT_EQ(client->discoveryStats().dialsStarted, 2u);

  dials.clear();
  // By its identifier this peer would be dialled at once, since "id-m" sorts before "id-zz". The
  // missing capability alone prevents it, and the 1000 ms wait covers the delayed dial as well.
  deliver(announcement("peer", "id-zz"));  // no stand-alone pairing: no prewarm
  advance(1000ms);
  EXPECT_TRUE(dials.empty());
}

TEST_F(DiscoveryTest, AStopOfTheRuntimeEmptiesThePublishedList) {
  start();
  deliver(announcement("peer", "id-z"));
  ASSERT_EQ(client->receivers().size(), 1u);
  const auto generation = SignalingClientTestAccess::generation(*client);
  spawnLogged(loop.io.get_executor(), client->refreshForNetworkChange(), "refresh");
  // Waits for the runtime number to go up, not for the refresh to finish, so the lists are checked
  // as soon as the old runtime is gone.
  ASSERT_TRUE(loop.runUntil([&] { return SignalingClientTestAccess::generation(*client) > generation; }));
  EXPECT_TRUE(client->receivers().empty());
  EXPECT_EQ(SignalingClientTestAccess::peerCount(*client), 0u);
}

TEST_F(DiscoveryTest, ANewNameIsAnnouncedAtOnce) {
  start();
  notifications = 0;
  ASSERT_TRUE(loop.finish(client->updateConfiguration("Renamed device")));
  EXPECT_EQ(client->deviceName(), "Renamed device");
  EXPECT_EQ(notifications, 1);
  // The clock has not been moved, so this broadcast comes from the renaming itself and not from
  // the periodic tick.
  auto sent = broadcastsSinceMark();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("name"), "Renamed device");
}

TEST_F(DiscoveryTest, RequestReceiversNeedsTheRuntimeAndCanBeAimed) {
  // Before the client is online the request does nothing: neither counter moves, and it is not
  // held back for later.
  client->requestReceivers();
  EXPECT_EQ(client->discoveryStats().broadcasts, 0u);
  EXPECT_EQ(client->discoveryStats().datagramsSent, 0u);
  start();
  // With an address and port the discover goes to that one place and counts as a unicast, so the
  // broadcast socket gets nothing.
  client->requestReceivers("127.0.0.1", peer.port());
  EXPECT_TRUE(broadcastsSinceMark().empty());
  auto sent = unicastsSinceMark();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("type"), "discover");
}

}  // namespace
}  // namespace marrobel
