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
  std::vector<boost::json::object> events;
  auto subscription =
      client.messages().subscribe([&](const boost::json::object& event) { events.push_back(event); });
  std::vector<ReceiverInstance> hellos;
  auto helloSubscription = client.authenticatedPeers().subscribe(
      [&](const ReceiverInstance& receiver) { hellos.push_back(receiver); });
  spawnLogged(io.get_executor(), client.connect(), "connect");
  auto runUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  ASSERT_TRUE(runUntil([&] { return client.status() == SignalingStatus::online; }, std::chrono::seconds(5)));

  PythonPeerRun run;
  ASSERT_NO_FATAL_FAILURE(runPythonPeer(io, *client.httpPort(), "peer-b", "marrobel-signaling-py", run));
  ASSERT_TRUE(run.done);
  ASSERT_EQ(run.status, 0) << run.output;

  const boost::json::object result = boost::json::parse(run.output).as_object();
  auto ofType = [&](const std::string& type) {
    std::vector<boost::json::object> out;
    for (const auto& event : events) {
      if (event.at("type").as_string() == type) out.push_back(event);
    }
    return out;
  };
  // The peer ended once the manifest was confirmed; the events of its control and its offer are posted to the
  // stream's subscribers and may still be on their way.
  ASSERT_TRUE(runUntil([&] { return !ofType("task_control").empty() && !ofType("transfer_request").empty(); },
                       std::chrono::seconds(5)));
  EXPECT_TRUE(ofType("error").empty()) << boost::json::serialize(ofType("error")[0]);
  const auto controls = ofType("task_control");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].at("fromClientId").as_string(), "py-peer");
  EXPECT_EQ(controls[0].at("identityPublicKey"), result.at("publicKey"));
  const auto requests = ofType("transfer_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("senderName").as_string(), "Python peer");
  EXPECT_EQ(requests[0].at("task").as_object().at("files").as_array().size(), 300u);
  EXPECT_EQ(requests[0].at("task").as_object().at("manifestDigest"), result.at("digest"));
  // Its signed hello put it in the peer table with its proved keys.
  ASSERT_FALSE(hellos.empty());
  EXPECT_EQ(hellos[0].instanceId, "py-peer");
  EXPECT_TRUE(client.peerMatchesIdentity("py-peer", std::string(result.at("deviceKey").as_string()),
                                         std::string(result.at("publicKey").as_string())));
}

}  // namespace
}  // namespace marrobel
