// The peer written independently in Python (Debian's python3-cryptography and python3-websockets) against a
// whole signaling client on loopback: the local server's "/ws" upgrade, hello, signed messages and an offer.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>

#include "signaling_test_support.hpp"
#include "unit/peer/peer_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::independentPeerScript;
using testing::pythonHasModules;
using testing::PythonPeerRun;
using testing::runPythonPeer;

template <typename Event>
std::vector<Event> eventsOf(const std::vector<PeerEvent>& events) {
  std::vector<Event> out;
  for (const auto& event : events) {
    if (const auto* typed = std::get_if<Event>(&event)) out.push_back(*typed);
  }
  return out;
}

TEST(IndependentClientTest, APythonPeerIsServedByTheSignalingClient) {
  if (!pythonHasModules())
    GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography and python3-websockets";
  const auto script = independentPeerScript();
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  SystemClock clock(io.get_executor());  // the Python peer signs with the real time
  test::FakeDatagramPeer sink(io);
  SignalingClient client(io.get_executor(), clock, "This device", test::identityFromByte(2), "peer-b",
                         test::loopbackOptions(sink.port()));
  std::vector<PeerEvent> events;
  auto subscription = client.messages().subscribe([&](const PeerEvent& event) { events.push_back(event); });
  std::vector<ReceiverInstance> hellos;
  auto helloSubscription = client.authenticatedPeers().subscribe(
      [&](const ReceiverInstance& receiver) { hellos.push_back(receiver); });
  spawnLogged(io.get_executor(), client.connect(), "connect");
  ASSERT_TRUE(testing::runUntil(io, [&] { return client.status() == SignalingStatus::online; }));

  PythonPeerRun run;
  runPythonPeer(io, *client.httpPort(), "peer-b", run);
  ASSERT_TRUE(run.done);
  ASSERT_EQ(run.status, 0) << run.output;

  const boost::json::object result = boost::json::parse(run.output).as_object();
  // The peer ended once the manifest was confirmed; the events of its control and its offer are posted to the
  // stream's subscribers and may still be on their way.
  ASSERT_TRUE(testing::runUntil(io, [&] {
    return !eventsOf<TaskControl>(events).empty() && !eventsOf<TransferRequest>(events).empty();
  }));
  EXPECT_TRUE(eventsOf<PeerErrorEvent>(events).empty()) << eventsOf<PeerErrorEvent>(events)[0].code;
  const auto controls = eventsOf<TaskControl>(events);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].fromClientId, "py-peer");
  EXPECT_EQ(controls[0].identityPublicKey, result.at("publicKey").as_string());
  const auto requests = eventsOf<TransferRequest>(events);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].senderName, "Python peer");
  EXPECT_EQ(requests[0].task->at("files").as_array().size(), 300u);
  EXPECT_EQ(requests[0].task->at("manifestDigest"), result.at("digest"));
  // Its signed hello put it in the peer table with its proved keys.
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0].instanceId, "py-peer");
  EXPECT_TRUE(client.peerMatchesIdentity("py-peer", std::string(result.at("deviceKey").as_string()),
                                         std::string(result.at("publicKey").as_string())));
}

}  // namespace
}  // namespace marrobel
