// Runs a peer written independently in Python (Debian's python3-cryptography and python3-websockets) against
// the connections of this device on loopback: hello, signed messages and a two-page offer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

#include "loopback_acceptor.hpp"
#include "peer_test_support.hpp"

namespace marrobel::testing {
namespace {

namespace json = boost::json;

constexpr const char* kPython = "/usr/bin/python3";

bool pythonHasModules() {
  if (!std::filesystem::exists(kPython)) return false;
  const std::string command = std::string(kPython) + " -c 'import cryptography, websockets' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(IndependentPeerTest, APythonPeerSpeaksHelloSignedMessagesAndAnOffer) {
  if (!pythonHasModules())
    GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography and python3-websockets";
  const auto script = std::filesystem::path(__FILE__).parent_path() / "independent_peer.py";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  boost::asio::io_context io;
  SystemClock clock(io.get_executor());  // the Python peer signs with the real time
  DeviceIdentityService identity = identityFor(2, clock);
  FakeHost host("peer-b", identity);
  PeerConnectionSet set(io.get_executor(), clock, identity, host);
  LoopbackAcceptor acceptor(
      io, [&](std::shared_ptr<PeerSocket> socket) { set.acceptIncoming(socket, host.generation); });
  host.port = acceptor.port();

  char outputName[] = "/tmp/marrobel-peer-py-XXXXXX";
  const int fd = mkstemp(outputName);
  ASSERT_GE(fd, 0);
  close(fd);
  std::atomic<bool> finished{false};
  int status = -1;
  std::thread runner([&] {
    const std::string command = std::string(kPython) + " " + script.string() + " " +
                                std::to_string(acceptor.port()) + " peer-b >" + outputName + " 2>&1";
    status = std::system(command.c_str());
    finished = true;
  });
  const bool done = runUntil(
      io, [&] { return finished.load(); }, nullptr, {}, std::chrono::milliseconds(60000));
  runner.join();
  std::ifstream in(outputName);
  std::stringstream output;
  output << in.rdbuf();
  std::filesystem::remove(outputName);
  ASSERT_TRUE(done);
  ASSERT_EQ(status, 0) << output.str();

  const json::object result = json::parse(output.str()).as_object();
  EXPECT_TRUE(host.errorCodes().empty());
  const auto controls = host.eventsOfType("task_control");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].at("fromClientId").as_string(), "py-peer");
  EXPECT_EQ(controls[0].at("identityPublicKey"), result.at("publicKey"));
  EXPECT_EQ(controls[0].at("deviceKey"), result.at("deviceKey"));
  const auto requests = host.eventsOfType("transfer_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("senderName").as_string(), "Python peer");
  EXPECT_EQ(requests[0].at("task").as_object().at("files").as_array().size(), 300u);
  EXPECT_EQ(requests[0].at("task").as_object().at("manifestDigest"), result.at("digest"));
}

}  // namespace
}  // namespace marrobel::testing
