// The local server under load from clients that never say who they are: heads are due within 10 seconds, the
// waiting connections are capped with the idlest closed first, a handled request is no longer theirs to
// close, and running out of descriptors pauses accepting without ending it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/services/peer/peer_socket.hpp"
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
      answered.push_back(request);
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
  // The requests answered at once; each is gone when its connection has been closed.
  std::vector<std::weak_ptr<LocalHttpRequest>> answered;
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

// A blocking client on a thread of its own: it sends a head declaring `declared` body bytes, then `sent` of
// them (as fast as the server takes them), then reads whatever comes back until the server closes or the
// read fails. With `holdOpen` it keeps its socket open after that until `release` is set.
struct BodyClient {
  BodyClient(int port, std::size_t declared, std::size_t sent, bool holdOpen = false)
      : release(!holdOpen), thread([this, port, declared, sent] { run(port, declared, sent); }) {}
  ~BodyClient() {
    if (thread.joinable()) thread.join();
  }
  void run(int port, std::size_t declared, std::size_t sent) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      done = true;
      return;
    }
    const std::string head =
        "PUT /refused HTTP/1.1\r\nHost: x\r\ncontent-length: " + std::to_string(declared) + "\r\n\r\n";
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    std::vector<char> chunk(65536, 'x');
    for (std::size_t left = sent; ok && left > 0;) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
      if (n <= 0) {
        bodyFailed = true;
        break;
      }
      left -= static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    done = true;
    while (!release) std::this_thread::yield();
    ::close(fd);
    done = true;
  }
  std::string received;
  std::atomic<bool> bodyFailed = false;
  std::atomic<bool> done = false;
  std::atomic<bool> release;
  std::thread thread;
};

TEST(LocalHttpServerLimitsTest, AnAnswerGivenBeforeTheBodyWasReadReachesAClientStillSendingIt) {
  signaling::test::Loop loop;
  Server server(loop);
  // Far more than the socket buffers hold: without the rest being read the client could not finish sending.
  BodyClient client(server.server->port(), 8u << 20, 8u << 20);
  ASSERT_TRUE(loop.runUntil([&] { return client.done.load(); }));
  client.thread.join();
  EXPECT_FALSE(client.bodyFailed);
  EXPECT_EQ(client.received.rfind("HTTP/1.1 204", 0), 0u) << client.received;
}

TEST(LocalHttpServerLimitsTest, AnUnreadBodyIsDroppedForAtMostTwoSecondsAndSixteenMebibytes) {
  {
    SCOPED_TRACE("a client that stops sending but never closes");
    signaling::test::Loop loop;
    Server server(loop);
    BodyClient client(server.server->port(), 64u << 20, 1u << 20, true);
    ASSERT_TRUE(loop.runUntil([&] { return client.done.load() && server.answered.size() == 1; }));
    EXPECT_EQ(client.received.rfind("HTTP/1.1 204", 0), 0u) << client.received;
    loop.clock.advance(1900ms);
    loop.io.poll();
    EXPECT_FALSE(server.answered[0].expired());
    loop.clock.advance(100ms);
    ASSERT_TRUE(loop.runUntil([&] { return server.answered[0].expired(); }));
    client.release = true;
  }
  {
    SCOPED_TRACE("an endless body");
    signaling::test::Loop loop;
    Server server(loop);
    BodyClient client(server.server->port(), 1u << 30, 1u << 30);
    ASSERT_TRUE(loop.runUntil([&] { return client.done.load(); }));
    client.thread.join();
    EXPECT_TRUE(client.bodyFailed);
    EXPECT_TRUE(server.answered[0].expired());
  }
}

// Every free descriptor of this process under a lowered soft limit, held, so that the next descriptor the
// process asks for fails with EMFILE; the descriptors and the limit go back when it goes.
class DescriptorsHeld {
 public:
  DescriptorsHeld() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 32);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~DescriptorsHeld() { release(); }
  DescriptorsHeld(const DescriptorsHeld&) = delete;
  DescriptorsHeld& operator=(const DescriptorsHeld&) = delete;

  bool exhausted() const { return exhausted_; }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

TEST(LocalHttpServerLimitsTest, OutOfDescriptorsTheIdlestWaitingConnectionMakesRoomForTheNextAccept) {
  signaling::test::Loop loop;
  Server server(loop);
  signaling::test::RawClient idle(loop, server.server->port(), "");
  ASSERT_TRUE(loop.runUntil([&] { return server.server->waitingConnectionCount() == 1; }));
  // Connected (the kernel queues it) but not yet taken: the loop has not run since.
  signaling::test::RawClient newcomer(loop, server.server->port(), "GET /health HTTP/1.1\r\n\r\n");
  DescriptorsHeld held;
  ASSERT_TRUE(held.exhausted());

  // The accept fails; the connection waiting longest gives its descriptor back, and the server pauses.
  ASSERT_TRUE(loop.runUntil([&] { return idle.ended(); }));
  loop.io.poll();
  EXPECT_FALSE(newcomer.ended());
  EXPECT_EQ(server.handled, 0);

  // After the pause the newcomer is taken with that descriptor, though every other one is still held.
  loop.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(loop.runUntil([&] { return newcomer.ended(); }));
  EXPECT_EQ(newcomer.received().rfind("HTTP/1.1 204", 0), 0u) << newcomer.received();
  EXPECT_TRUE(server.server->isOpen());
}

TEST(LocalHttpServerLimitsTest, OutOfDescriptorsAcceptingPausesAndGoesOnOnceTheyAreBack) {
  signaling::test::Loop loop;
  Server server(loop);
  signaling::test::RawClient waiting(loop, server.server->port(), "GET /health HTTP/1.1\r\n\r\n");
  std::optional<DescriptorsHeld> held(std::in_place);
  ASSERT_TRUE(held->exhausted());

  // Each try fails while nothing can give a descriptor back: one try per pause, never a busy loop (a spinning
  // loop would keep poll() from returning).
  for (int pause = 0; pause < 3; ++pause) {
    loop.io.poll();
    EXPECT_FALSE(waiting.ended());
    loop.clock.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server.handled, 0);

  held.reset();
  loop.clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(loop.runUntil([&] { return waiting.ended(); }));
  EXPECT_EQ(waiting.received().rfind("HTTP/1.1 204", 0), 0u) << waiting.received();
  EXPECT_EQ(server.handled, 1);
  EXPECT_TRUE(server.server->isOpen());
}

// The answer's head (status line and header lines) in lower case, without what follows it.
std::string lowerHead(const std::string& received) {
  std::string head = received.substr(0, received.find("\r\n\r\n"));
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return head;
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
    const std::string head = lowerHead(client.received());
    EXPECT_EQ(head.find("beast"), std::string::npos) << client.received();
    EXPECT_EQ(head.find("\r\nserver:"), std::string::npos) << client.received();
  }
}

TEST(LocalHttpServerLimitsTest, NoAnswerCarriesAServerHeaderAndTheUpgradedSocketStillWorks) {
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  for (const Case& c :
       {Case{"plain request", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204"},
        Case{"upgrade", upgrade + "\r\n", "HTTP/1.1 101"},
        Case{"upgrade asking to continue", upgrade + "Expect: 100-continue\r\n\r\n", "HTTP/1.1 1"}}) {
    SCOPED_TRACE(c.what);
    signaling::test::Loop loop;
    Server server(loop);
    signaling::test::RawClient client(loop, server.server->port(), c.request);
    const bool upgrading = c.request.starts_with("GET /ws");
    // Whether the switch to the WebSocket has been answered whole.
    auto switched = [&] {
      const auto at = client.received().find("HTTP/1.1 101");
      return at != std::string::npos && client.received().find("\r\n\r\n", at) != std::string::npos;
    };
    ASSERT_TRUE(
        loop.runUntil([&] { return upgrading ? server.sockets.size() == 1 && switched() : client.ended(); }));
    EXPECT_EQ(client.received().rfind(c.status, 0), 0u) << client.received();
    std::string lower = client.received();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << client.received();
    if (!client.upgraded()) continue;
    // What the socket sends after the answer passes as it is.
    spawnLogged(loop.io.get_executor(), server.sockets[0]->writeText("after the answer"), "write");
    ASSERT_TRUE(loop.runUntil([&] { return !client.frames().empty(); })) << client.received();
    EXPECT_EQ(client.frames()[0].opcode, 0x1);
    EXPECT_EQ(client.frames()[0].payload, "after the answer");
  }
}

}  // namespace
}  // namespace marrobel
