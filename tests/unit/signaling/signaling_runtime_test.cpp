/*
 * Runs a real SignalingClient on loopback and checks its life from connect to dispose, its HTTP
 * answers and its handling of accepted WebSockets. The fixture builds the client on a test loop
 * with a controllable clock, sends its broadcasts to a socket the test owns and records the
 * client's status at each change notification. A test usually brings the client online first, then
 * talks to its HTTP port or moves the clock, and runs the loop until the expected effect shows.
 * Tests that need other network options drop the client from SetUp and create their own before
 * starting. Sockets work in real time while time-outs and retry delays follow the test clock, so
 * waits of seconds cost none.
 */
#include <gtest/gtest.h>

#include "app/services/signaling/local_http_server.hpp"
#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  // Also serves tests that replace the client from SetUp. These cancel the listener and reset the
  // client first, because the old listener's callback reads whatever the client member holds at
  // that moment.
  void create(SignalingNetworkOptions options) {
    client = std::make_unique<SignalingClient>(loop.io.get_executor(), loop.clock, "This device",
                                               test::identityFromByte(1), "id-m", std::move(options));
    // Stores the status read at the time of each notification, so the vector shows the order of
    // the changes and not just the last one.
    listener = client->changes().addListener([this] { statuses.push_back(client->status()); });
  }
  void SetUp() override { create(test::loopbackOptions(broadcast.port())); }
  void TearDown() override { test::closeClient(listener, client, loop); }
  // Leaves the client online with an empty status list, so that a later check of the list sees
  // just what the test itself caused.
  void start() {
    ASSERT_NO_FATAL_FAILURE(test::goOnline(loop, *client, broadcast));
    statuses.clear();
  }
  // The client must be online: its port is dereferenced without a check. Each extra header has to
  // bring its own CRLF, since the blank line that ends the head is added right after them.
  std::string get(const std::string& method, const std::string& target,
                  const std::string& extraHeaders = "") {
    return test::httpExchange(loop, *client->httpPort(),
                              method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n");
  }

  // Declared first so that it is destroyed last: the socket, the client and the listener below all
  // depend on its io context or clock.
  test::Loop loop;
  test::FakeDatagramPeer broadcast{loop.io};
  std::unique_ptr<SignalingClient> client;
  ListenerHandle listener;
  std::vector<SignalingStatus> statuses;
};

// Gives what follows the first blank line, or an empty string when there is none. A chunked body
// comes back with its chunk sizes still in it.
std::string bodyOf(const std::string& response) {
  auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : response.substr(split + 4);
}

TEST_F(RuntimeTest, ConnectGoesOnlineThroughConnecting) {
  EXPECT_EQ(client->status(), SignalingStatus::offline);
  EXPECT_FALSE(client->httpPort());
  start();
  EXPECT_TRUE(client->httpPort());
  EXPECT_TRUE(client->discoveryPort());
  EXPECT_FALSE(client->lastError());
  EXPECT_TRUE(client->onlineSince());
}

TEST_F(RuntimeTest, ConnectWhileOnlineOnlyAnnouncesOnce) {
  start();
  const auto port = client->httpPort();
  // A refresh raises the generation by one, so an unchanged value after the second connect shows
  // that the running servers were kept and not restarted.
  const auto generation = SignalingClientTestAccess::generation(*client);
  ASSERT_TRUE(loop.finish(client->connect()));
  // The total since the client was created: one broadcast from going online and one from this
  // second connect.
  EXPECT_EQ(client->discoveryStats().broadcasts, 2u);
  auto sent = broadcast.receive(loop, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("type"), "discover");
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(client->httpPort(), port);
  EXPECT_EQ(SignalingClientTestAccess::generation(*client), generation);
}

TEST_F(RuntimeTest, TakenPreferredPortsFallBackToFreeOnesThatAreAnnounced) {
  // Another program holds the preferred ports: two ephemeral loopback ports stand in for 8787 and 8788.
  const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
  // Both holders stay open until the test ends, so the ports remain taken during the whole start.
  boost::asio::ip::tcp::acceptor tcpHolder(loop.io, {loopback, 0});
  boost::asio::ip::udp::socket udpHolder(loop.io, {loopback, 0});
  const auto takenHttpPort = tcpHolder.local_endpoint().port();
  const auto takenDiscoveryPort = udpHolder.local_endpoint().port();

  listener.cancel();
  client.reset();
  auto options = test::loopbackOptions(broadcast.port());
  options.httpPort = takenHttpPort;
  options.discoveryPort = takenDiscoveryPort;
  create(options);
  start();
  EXPECT_NE(*client->httpPort(), takenHttpPort);
  EXPECT_NE(*client->discoveryPort(), takenDiscoveryPort);
  client->requestReceivers();
  auto sent = broadcast.receive(loop, 1);
  ASSERT_EQ(sent.size(), 1u);
  // The announcement has to carry the port really bound, not the preferred one, or peers would
  // dial the other program.
  EXPECT_EQ(sent[0].at("webSocketPort").as_int64(), *client->httpPort());
  auto health = get("GET", "/health");
  EXPECT_NE(health.find("200 OK"), std::string::npos);
}

TEST_F(RuntimeTest, FailedStartsRetryWithBackOff) {
  listener.cancel();
  client.reset();
  auto options = test::loopbackOptions(broadcast.port());
  options.bindAddress = "192.0.2.1";  // not an address of this machine: every bind fails
  create(options);
  spawnLogged(loop.io.get_executor(), client->connect(), "connect");
  // One failed attempt gives two changes, connecting and then offline.
  ASSERT_TRUE(loop.runUntil([&] { return statuses.size() >= 2; }));
  EXPECT_EQ(statuses, (std::vector<SignalingStatus>{SignalingStatus::connecting, SignalingStatus::offline}));
  ASSERT_TRUE(client->lastError());
  EXPECT_NE(client->lastError()->find("192.0.2.1"), std::string::npos) << *client->lastError();
  EXPECT_FALSE(client->httpPort());

  // Delays of successive attempts: 1, 2, 4, 8, then 15 s.
  for (int delay : {1, 2, 4, 8, 15, 15}) {
    statuses.clear();
    // Stops 1 ms short of the delay, then takes the last step. For the 4 s delay that is 3999 ms
    // without a change and 1 ms that brings the attempt. The second 15 in the list shows that the
    // delay no longer grows.
    loop.clock.advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_TRUE(statuses.empty()) << "before " << delay << " s";
    loop.clock.advance(1ms);
    // Read straight after the advance, without running the loop in between: the whole failed
    // attempt has to be over when advance returns.
    EXPECT_EQ(statuses, (std::vector<SignalingStatus>{SignalingStatus::connecting, SignalingStatus::offline}))
        << "after " << delay << " s";
  }
}

TEST_F(RuntimeTest, DescribesStartFailures) {
  listener.cancel();
  client.reset();
  auto options = test::loopbackOptions(broadcast.port());
  options.bindAddress = "not-an-address";
  create(options);
  spawnLogged(loop.io.get_executor(), client->connect(), "connect");
  ASSERT_TRUE(loop.runUntil([&] { return client->lastError().has_value(); }));
  EXPECT_EQ(client->status(), SignalingStatus::offline);
  // A search backwards from position 0 can match at the start alone, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(client->lastError()->rfind("Invalid server address not-an-address", 0), 0u)
      << *client->lastError();
}

TEST_F(RuntimeTest, HealthAnswersWhateverTheMethod) {
  start();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The query string must not keep the path from matching.
    auto response = get(method, "/health?x=1");
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("content-type: application/json; charset=utf-8\r\n"), std::string::npos);
    // Compared as text, so the order of the keys matters as well as their values.
    EXPECT_EQ(bodyOf(response),
              R"({"ok":true,"mode":"peer","protocolVersion":1,"instanceId":"id-m","knownPeers":0})");
  }
  test::FakeDatagramPeer peer(loop.io);
  ASSERT_NO_FATAL_FAILURE(
      test::deliverDatagram(loop, *client, peer, boost::json::serialize(test::announcement("peer", "id-z"))));
  // The announcement delivered above turns the count from 0 to 1.
  EXPECT_EQ(bodyOf(get("GET", "/health")),
            R"({"ok":true,"mode":"peer","protocolVersion":1,"instanceId":"id-m","knownPeers":1})");
}

TEST_F(RuntimeTest, UnknownPathsAndPlainWsGet404) {
  start();
  // The root, a path that merely begins like /health, /ws without upgrade headers, and a
  // background path with another version than the v1 that is served.
  for (const char* target : {"/", "/healthz", "/ws", "/background-lan/v2/x"}) {
    auto response = get("GET", target);
    EXPECT_EQ(response.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << target << ": " << response;
  }
}

TEST_F(RuntimeTest, BackgroundRequestsGoToHandlersInOrder) {
  start();
  // No handler is registered yet, so even a well-formed background path ends in 404.
  auto unclaimed = get("GET", "/background-lan/v1/task/0");
  EXPECT_EQ(unclaimed.rfind("HTTP/1.1 404", 0), 0u);

  std::vector<std::string> asked;
  auto first = client->addBackgroundHttpHandler(
      [&](std::shared_ptr<LocalHttpRequest> request) -> boost::asio::awaitable<bool> {
        asked.push_back("first " + request->target());
        // False means the request is not claimed and the next handler is asked; true, as below,
        // ends the search.
        co_return false;
      });
  auto second = client->addBackgroundHttpHandler(
      [&](std::shared_ptr<LocalHttpRequest> request) -> boost::asio::awaitable<bool> {
        asked.push_back("second " + request->method());
        std::string body;
        for (;;) {
          // The body arrives in pieces, and an empty piece marks its end.
          auto chunk = co_await request->readBody(3);
          if (chunk.empty()) break;
          body.append(chunk.begin(), chunk.end());
        }
        // Status and headers are set before the first write, because the head has to go out ahead
        // of the body.
        request->setStatus(201);
        request->setHeader("x-marrobel-test", "yes");
        co_await request->write(asBytes("got "));
        co_await request->write(asBytes(body));
        co_await request->close();
        co_return true;
      });
  auto response = test::httpExchange(
      loop, *client->httpPort(),
      "PUT /background-lan/v1/t/1?pack=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(asked, (std::vector<std::string>{"first /background-lan/v1/t/1?pack=2", "second PUT"}));
  EXPECT_EQ(response.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("x-marrobel-test: yes\r\n"), std::string::npos);
  EXPECT_NE(response.find("transfer-encoding: chunked\r\n"), std::string::npos);
  // Each write becomes a chunk of its own with its size in hex: 4 for "got " and b, that is 11,
  // for "hello world". The chunk of size 0 comes from the close.
  EXPECT_EQ(bodyOf(response), "4\r\ngot \r\nb\r\nhello world\r\n0\r\n\r\n");

  // A client that waits for the go-ahead gets "100 Continue" before the answer.
  auto continued =
      test::httpExchange(loop, *client->httpPort(),
                         "PUT /background-lan/v1/t/2 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                         "Content-Length: 2\r\n\r\nok");
  EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n", 0), 0u) << continued;

  // With both earlier handlers gone, the throwing one is the sole candidate for the next request.
  client->removeBackgroundHttpHandler(second);
  client->removeBackgroundHttpHandler(first);
  client->addBackgroundHttpHandler([](std::shared_ptr<LocalHttpRequest>) -> boost::asio::awaitable<bool> {
    throw std::runtime_error("handler broke");
    // Not reached, but it makes the lambda a coroutine, so the exception comes out when the
    // handler is awaited and not when it is called.
    co_return true;
  });
  auto failed = get("GET", "/background-lan/v1/t/1");
  EXPECT_EQ(failed.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << failed;
  // The server keeps serving.
  EXPECT_EQ(get("GET", "/health").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(RuntimeTest, WebSocketUpgradeIsAcceptedAndClosedWhenTheRuntimeStops) {
  start();
  test::RawClient socket(loop, *client->httpPort(), test::kWebSocketUpgrade);
  // The upgrade is answered and the socket handed to the connections, then the runtime stops.
  auto& connections = SignalingClientTestAccess::connections(*client);
  // Waits for both sides: the client may have read the upgrade answer before the server has
  // counted the connection, and a stop in between would test something else.
  ASSERT_TRUE(loop.runUntil([&] { return socket.upgraded() && connections.connectionCount() == 1; }))
      << socket.received();
  auto refreshed = loop.start(client->refreshForNetworkChange());
  ASSERT_TRUE(loop.runUntil([&] { return socket.ended() && refreshed->done; }));
  // 1001 is the standard WebSocket code for an endpoint that is going away.
  EXPECT_EQ(socket.closeFrame(), std::make_pair(1001, std::string("peer_restarting")));
  EXPECT_EQ(client->status(), SignalingStatus::online);
}

TEST_F(RuntimeTest, AnAcceptedSocketWithoutHelloIsClosedAfter8Seconds) {
  start();
  test::RawClient socket(loop, *client->httpPort(), test::kWebSocketUpgrade);
  auto& connections = SignalingClientTestAccess::connections(*client);
  ASSERT_TRUE(loop.runUntil([&] { return socket.upgraded() && connections.connectionCount() == 1; }))
      << socket.received();

  // Just before the time-out: the server still answers a ping, and a close it had started would have
  // come before that answer.
  loop.clock.advance(7999ms);
  socket.sendPing();
  // Waits for either outcome, so that a close sent too early fails the next check at once instead
  // of running into the wait's limit.
  ASSERT_TRUE(loop.runUntil([&] { return socket.pongs() == 1 || socket.closeFrame(); }));
  EXPECT_FALSE(socket.closeFrame());

  // Brings the total to exactly 8000 ms.
  loop.clock.advance(1ms);
  ASSERT_TRUE(loop.runUntil([&] { return socket.ended(); })) << socket.received();
  EXPECT_EQ(socket.closeFrame(), std::make_pair(4000, std::string("hello_timeout")));
  // The server forgets the connection separately from the client seeing the end, so this is waited
  // for on its own.
  ASSERT_TRUE(loop.runUntil([&] { return connections.connectionCount() == 0; }));
}

TEST_F(RuntimeTest, ASecondRefreshWhileTheFirstIsStoppingJoinsIt) {
  start();
  // An open peer socket makes the stop wait for its close handshake.
  test::RawClient socket(loop, *client->httpPort(), test::kWebSocketUpgrade);
  ASSERT_TRUE(
      loop.runUntil([&] { return SignalingClientTestAccess::connections(*client).connectionCount() == 1; }));
  const auto generation = SignalingClientTestAccess::generation(*client);
  int finished = 0;
  // Counts a refresh when its caller gets control back, so a joined refresh has to resume its
  // caller too.
  auto refresh = [&]() -> boost::asio::awaitable<void> {
    co_await client->refreshForNetworkChange();
    ++finished;
  };
  spawnLogged(loop.io.get_executor(), refresh, "refresh 1");
  spawnLogged(loop.io.get_executor(), refresh, "refresh 2");
  // The test has not run the loop since the two spawns, so neither refresh can be over.
  EXPECT_EQ(finished, 0);
  ASSERT_TRUE(loop.runUntil([&] { return finished == 2; }));
  EXPECT_EQ(client->status(), SignalingStatus::online);
  // A single pass through offline, connecting and online, together with a generation raised by
  // one, shows that two calls made one restart.
  EXPECT_EQ(statuses, (std::vector<SignalingStatus>{SignalingStatus::offline, SignalingStatus::connecting,
                                                    SignalingStatus::online}));
  EXPECT_EQ(SignalingClientTestAccess::generation(*client), generation + 1);
  ASSERT_TRUE(loop.runUntil([&] { return socket.ended(); }));
  EXPECT_EQ(socket.closeFrame(), std::make_pair(1001, std::string("peer_restarting")));

  // Once it is over, the next refresh runs on its own.
  spawnLogged(loop.io.get_executor(), refresh, "refresh 3");
  ASSERT_TRUE(loop.runUntil([&] { return finished == 3; }));
  EXPECT_EQ(SignalingClientTestAccess::generation(*client), generation + 2);
}

TEST_F(RuntimeTest, DisposeStopsEverythingAndNotifiesNoOne) {
  start();
  // Saved now because the client no longer reports its ports once it is disposed.
  const int httpPort = *client->httpPort();
  const int discoveryPort = *client->discoveryPort();
  client->dispose();
  EXPECT_EQ(client->status(), SignalingStatus::online);  // keeps its last value
  EXPECT_TRUE(statuses.empty());
  EXPECT_FALSE(client->httpPort());
  const auto stats = client->discoveryStats();
  // Connecting after dispose still completes, but must start nothing, as the unchanged statuses
  // and counters below show.
  ASSERT_TRUE(loop.finish(client->connect()));
  // Longer than the longest retry delay of 15 s, so a timer left behind by the client would have
  // fired by now.
  loop.clock.advance(20s);
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(client->discoveryStats().broadcasts, stats.broadcasts);
  EXPECT_EQ(client->discoveryStats().datagramsSent, stats.datagramsSent);
  // Both ports are free again.
  boost::asio::ip::udp::socket udp(loop.io);
  boost::system::error_code error;
  udp.open(boost::asio::ip::udp::v4());
  // The overload with an error code turns a port still in use into a failed expectation with a
  // message instead of an exception.
  udp.bind({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(discoveryPort)}, error);
  EXPECT_FALSE(error) << error.message();
  auto server = LocalHttpServer::bind(loop.io.get_executor(), loop.clock, "127.0.0.1",
                                      static_cast<std::uint16_t>(httpPort));
  // Comparing the number makes sure the server got this very port and not another one.
  EXPECT_EQ(server->port(), httpPort);
}

}  // namespace
}  // namespace marrobel
