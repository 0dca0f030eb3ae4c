// The local server under load from clients that never say who they are: heads are due within 10 seconds, the
// waiting connections are capped with the idlest closed first, and a handled request is no longer theirs to
// close.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/services/signaling/local_http_server.hpp"
#include "signaling_test_support.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;

struct Server {
  explicit Server(signaling::test::Loop& loop, LocalHttpServer::Limits limits = {})
      : clock(loop.clock),
        server(LocalHttpServer::bind(loop.io.get_executor(), loop.clock, "127.0.0.1", 0, limits)) {
    server->start([this](std::shared_ptr<LocalHttpRequest> request) -> boost::asio::awaitable<void> {
      ++handled;
      if (request->path() == "/hold") {
        // A running request (a transfer) that outlives any head deadline.
        held.push_back(request);
        co_await clock.sleep(std::chrono::hours(1));
        co_return;
      }
      if (request->path() == "/ws" && request->isWebSocketUpgrade()) {
        auto accepting = request->acceptWebSocket();
        sockets.push_back(co_await std::move(accepting));
        co_return;
      }
      request->setStatus(204);
      co_await request->close();
    });
  }
  ~Server() { server->close(); }
  Clock& clock;
  std::shared_ptr<LocalHttpServer> server;
  int handled = 0;
  std::vector<std::shared_ptr<LocalHttpRequest>> held;
  std::vector<std::shared_ptr<PeerSocket>> sockets;
};

TEST(LocalHttpServerLimitsTest, AHeadIsDueWithinTenSecondsButARunningRequestIsNotCut) {
  signaling::test::Loop loop;
  Server server(loop);
  signaling::test::RawClient idle(loop, server.server->port(), "");
  signaling::test::RawClient slow(loop, server.server->port(), "GET /health HTTP/1.1\r\nHost: x\r\n");
  signaling::test::RawClient running(loop, server.server->port(), "GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(
      loop.runUntil([&] { return server.handled == 1 && server.server->waitingConnectionCount() == 2; }));

  loop.clock.advance(9s);
  loop.io.poll();
  EXPECT_FALSE(idle.ended());
  EXPECT_FALSE(slow.ended());
  loop.clock.advance(1s);
  ASSERT_TRUE(loop.runUntil([&] { return idle.ended() && slow.ended(); }));
  EXPECT_EQ(idle.received(), "");
  EXPECT_EQ(slow.received(), "");
  EXPECT_EQ(server.server->waitingConnectionCount(), 0u);

  loop.clock.advance(60s);
  loop.io.poll();
  EXPECT_FALSE(running.ended());
}

TEST(LocalHttpServerLimitsTest, OverThePerAddressCapTheIdlestWaitingConnectionIsClosed) {
  signaling::test::Loop loop;
  Server server(loop, {.total = 64, .perAddress = 3});
  std::vector<std::unique_ptr<signaling::test::RawClient>> clients;
  auto open = [&](const std::string& request) {
    clients.push_back(std::make_unique<signaling::test::RawClient>(loop, server.server->port(), request));
  };
  open("GET /hold HTTP/1.1\r\n\r\n");  // served: never closed for room
  ASSERT_TRUE(loop.runUntil([&] { return server.handled == 1; }));
  for (int i = 0; i < 3; ++i) {
    open("");
    ASSERT_TRUE(loop.runUntil([&] { return server.server->waitingConnectionCount() == std::size_t(i) + 1; }));
    loop.clock.advance(1s);
  }
  // Each newcomer past the cap closes the one that has waited longest.
  for (std::size_t next = 1; next <= 3; ++next) {
    open("");
    ASSERT_TRUE(loop.runUntil([&] { return clients[next]->ended(); }));
    for (std::size_t i = next + 1; i < clients.size(); ++i) EXPECT_FALSE(clients[i]->ended()) << i;
    EXPECT_EQ(server.server->waitingConnectionCount(), 3u);
    loop.clock.advance(1s);
  }
  EXPECT_FALSE(clients[0]->ended());
  EXPECT_EQ(server.held.size(), 1u);
}

TEST(LocalHttpServerLimitsTest, AnUpgradeWithAMalformedKeyIsRefusedAndNoAnswerNamesTheServer) {
  struct Case {
    const char* key;
    const char* version;
    bool upgraded;
  };
  for (const Case c :
       {Case{"dGhlIHNhbXBsZSBub25jZQ==", "13", true}, Case{"", "13", false}, Case{"short==", "13", false},
        Case{"dGhlIHNhbXBsZSBub25jZQ!=", "13", false}, Case{"dGhlIHNhbXBsZSBub25jZQ$$", "13", false},
        Case{"dGhlIHNhbXBsZSBub25jZQ==", "8", false}}) {
    SCOPED_TRACE(std::string(c.key) + " version " + c.version);
    signaling::test::Loop loop;
    Server server(loop);
    signaling::test::RawClient client(loop, server.server->port(),
                                      std::string("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                                                  "Connection: Upgrade\r\nSec-WebSocket-Key: ") +
                                          c.key + "\r\nSec-WebSocket-Version: " + c.version + "\r\n\r\n");
    if (c.upgraded) {
      ASSERT_TRUE(loop.runUntil([&] { return server.sockets.size() == 1 && client.upgraded(); }));
    } else {
      ASSERT_TRUE(loop.runUntil([&] { return client.ended(); }));
      EXPECT_EQ(client.received().rfind("HTTP/1.1 400", 0), 0u) << client.received();
      EXPECT_TRUE(server.sockets.empty());
    }
    std::string lower = client.received();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("beast"), std::string::npos) << client.received();
    if (!c.upgraded) {
      EXPECT_EQ(lower.find("server:"), std::string::npos) << client.received();
    }
  }
}

}  // namespace
}  // namespace marrobel
