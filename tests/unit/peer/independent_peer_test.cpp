// Runs a peer written independently in Python (Debian's python3-cryptography and python3-websockets) against
// the connections of this device on loopback: hello, signed messages and a two-page offer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <filesystem>

#include "loopback_acceptor.hpp"
#include "peer_test_support.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

namespace json = boost::json;

TEST(IndependentPeerTest, APythonPeerSpeaksHelloSignedMessagesAndAnOffer) {
  if (!pythonHasModules())
    GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography and python3-websockets";
  const auto script = independentPeerScript();
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  boost::asio::io_context io;
  SystemClock clock(io.get_executor());  // the Python peer signs with the real time
  DeviceIdentityService identity = identityFor(2, clock);
  FakeHost host("peer-b", identity);
  PeerConnectionSet set(io.get_executor(), clock, identity, host);
  LoopbackAcceptor acceptor(
      io, [&](std::shared_ptr<PeerSocket> socket) { set.acceptIncoming(socket, host.generation); });
  host.port = acceptor.port();

  PythonPeerRun run;
  runPythonPeer(io, acceptor.port(), "peer-b", run);
  ASSERT_TRUE(run.done);
  ASSERT_EQ(run.status, 0) << run.output;

  const json::object result = json::parse(run.output).as_object();
  EXPECT_TRUE(host.errorCodes().empty());
  const auto controls = host.eventsOf<TaskControl>();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].fromClientId, "py-peer");
  EXPECT_EQ(controls[0].identityPublicKey, result.at("publicKey").as_string());
  EXPECT_EQ(controls[0].deviceKey, result.at("deviceKey").as_string());
  const auto requests = host.eventsOf<TransferRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].senderName, "Python peer");
  EXPECT_EQ(requests[0].task->at("files").as_array().size(), 300u);
  EXPECT_EQ(requests[0].task->at("manifestDigest"), result.at("digest"));
}

}  // namespace
}  // namespace marrobel::testing
