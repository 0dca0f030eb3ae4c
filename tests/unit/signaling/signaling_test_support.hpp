#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "core_runner.hpp"
#include "unit/peer/peer_test_support.hpp"
#include "unit/signaling/signaling_client_test_access.hpp"
#include "unit/signaling/signaling_loopback.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel::signaling {

namespace test {

inline DeviceIdentityService identityFromByte(std::uint8_t byte) {
  Bytes seed(32, byte);
  return DeviceIdentityService::fromSeed(seed);
}

// The io_context and manual clock of one test. Timers move only with the manual clock; real loopback sockets
// need the loop to run, so every wait runs it until something the test can observe has happened (a counter
// moved, an operation finished), bounded by real time only as a guard against a hang.
struct Loop {
  boost::asio::io_context io;
  ManualClock clock{io};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};

  // Runs the loop until `done` holds; false, with a test failure at the caller's line, when `limit` of real
  // time passes first.
  [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(20),
                              std::source_location where = std::source_location::current()) {
    return testing::runUntil(io, done, {.limit = limit}, where);
  }

  // Starts `operation` on the loop; its outcome tells when (and how) it ended.
  std::shared_ptr<testing::Outcome<void>> start(boost::asio::awaitable<void> operation) {
    return testing::start(io, std::move(operation));
  }
  // Runs `operation` on the loop to its end; false, with a test failure at the caller's line, when it has
  // not ended in time or ended by an exception.
  [[nodiscard]] bool finish(boost::asio::awaitable<void> operation,
                            std::source_location where = std::source_location::current()) {
    auto outcome = start(std::move(operation));
    if (!runUntil([&] { return outcome->done; }, std::chrono::seconds(20), where)) return false;
    if (!outcome->error) return true;
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << errorText(outcome->error);
    return false;
  }
};

// A UDP socket on loopback that plays another device or the broadcast address.
class FakeDatagramPeer {
 public:
  explicit FakeDatagramPeer(boost::asio::io_context& io) : socket_(io) {
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    socket_.non_blocking(true);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  void send(const std::string& text, std::uint16_t port) {
    socket_.send_to(boost::asio::buffer(text), {boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }
  void send(const boost::json::object& message, std::uint16_t port) {
    send(boost::json::serialize(message), port);
  }

  // Every datagram that has arrived, parsed (non-objects are kept as empty objects).
  std::vector<boost::json::object> drain() {
    std::vector<boost::json::object> out;
    while (auto datagram = next()) out.push_back(std::move(*datagram));
    return out;
  }
  // Exactly the next `count` datagrams, running the loop until they have arrived (fewer, with a test failure
  // at the caller's line, when they do not come). Tests take `count` from the client's own send counters, so
  // a datagram that is late is waited for and one that was never sent is not.
  std::vector<boost::json::object> receive(Loop& loop, std::size_t count,
                                           std::source_location where = std::source_location::current()) {
    std::vector<boost::json::object> out;
    const bool arrived = loop.runUntil(
        [&] {
          while (out.size() < count) {
            auto datagram = next();
            if (!datagram) return false;
            out.push_back(std::move(*datagram));
          }
          return true;
        },
        std::chrono::seconds(20), where);
    static_cast<void>(arrived);  // the caller compares the count it got
    return out;
  }

 private:
  std::optional<boost::json::object> next() {
    char buffer[65536];
    boost::system::error_code error;
    boost::asio::ip::udp::endpoint from;
    std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
    if (error) return std::nullopt;
    boost::system::error_code parseError;
    auto value = boost::json::parse(std::string_view(buffer, n), parseError);
    return !parseError && value.is_object() ? value.get_object() : boost::json::object{};
  }

  boost::asio::ip::udp::socket socket_;
};

using marrobel::testing::taskWithFiles;

// An announcement of another device, valid unless changed.
inline boost::json::object announcement(const std::string& type, const std::string& instanceId,
                                        const std::string& name = "Other", int webSocketPort = 9000,
                                        std::uint8_t keyByte = 7) {
  auto identity = identityFromByte(keyByte);
  boost::json::object message;
  message["type"] = type;
  message["service"] = "marrobel-peer";
  message["protocolVersion"] = 1;
  message["instanceId"] = instanceId;
  message["deviceKey"] = identity.keyId();
  message["identityPublicKey"] = identity.publicKey();
  message["name"] = name;
  message["platform"] = "Android";
  message["browser"] = "";
  message["webSocketPort"] = webSocketPort;
  message["onlineSince"] = "2026-01-01T00:00:00.000Z";
  message["capabilities"] = boost::json::object{{"resume", true}, {"standaloneTrustedPairing", false}};
  return message;
}

// Connects `client` until it is online and takes the one discover broadcast of going online.
inline void goOnline(Loop& loop, SignalingClient& client, FakeDatagramPeer& broadcast) {
  ASSERT_TRUE(loop.finish(client.connect()));
  ASSERT_EQ(client.status(), SignalingStatus::online);
  ASSERT_EQ(client.discoveryStats().broadcasts, 1u);
  ASSERT_EQ(broadcast.receive(loop, 1).size(), 1u);
}

// Sends `message` from `from` to the client's discovery socket and runs the loop until the client has handled
// it (whatever it made of it).
inline void deliverDatagram(Loop& loop, SignalingClient& client, FakeDatagramPeer& from,
                            const std::string& message) {
  const auto handled = client.discoveryStats().datagramsHandled;
  from.send(message, static_cast<std::uint16_t>(*client.discoveryPort()));
  ASSERT_TRUE(loop.runUntil([&] { return client.discoveryStats().datagramsHandled > handled; }));
}

// Ends a test's client: stops listening to its changes, destroys it and runs what it left due.
inline void closeClient(ListenerHandle& listener, std::unique_ptr<SignalingClient>& client, Loop& loop) {
  listener.cancel();
  client.reset();
  loop.clock.runReady();
}

// A raw client of the local server on the test's loop: connects to 127.0.0.1:`port`, writes `request` and
// keeps everything that comes back until the server ends the connection. Frames of an upgraded WebSocket
// are read from what came back; a close frame is answered (masked, code 1001) so the server's close handshake
// completes. Nothing here blocks: every wait is the test's bounded runUntil.
class RawClient {
 public:
  struct Frame {
    int opcode = 0;
    std::string payload;
  };

  RawClient(Loop& loop, int port, const std::string& request) : state_(std::make_shared<State>(loop.io)) {
    boost::system::error_code error;
    state_->socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)},
                           error);
    if (!error) boost::asio::write(state_->socket, boost::asio::buffer(request), error);
    if (error) {
      state_->ended = true;
      return;
    }
    spawnLogged(loop.io.get_executor(), readAll(state_), "raw client");
  }
  ~RawClient() {
    boost::system::error_code ignored;
    state_->socket.close(ignored);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The server has ended the connection (or it failed).
  bool ended() const { return state_->ended; }
  const std::string& received() const { return state_->received; }
  bool upgraded() const {
    return state_->received.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0 &&
           state_->received.find("\r\n\r\n") != std::string::npos;
  }
  // The complete frames after the upgrade answer.
  std::vector<Frame> frames() const { return framesIn(state_->received); }
  // The code and reason of the server's close frame, once it has come.
  std::optional<std::pair<int, std::string>> closeFrame() const {
    for (const auto& frame : frames()) {
      if (frame.opcode != 0x8) continue;
      if (frame.payload.size() < 2) return std::make_pair(0, std::string());
      return std::make_pair(
          static_cast<unsigned char>(frame.payload[0]) << 8 | static_cast<unsigned char>(frame.payload[1]),
          frame.payload.substr(2));
    }
    return std::nullopt;
  }
  std::size_t pongs() const {
    const auto all = frames();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const Frame& f) { return f.opcode == 0xA; }));
  }
  // A masked ping without payload; the server's WebSocket answers it in order with what it sends.
  void sendPing() { write({0x89, 0x80, 0, 0, 0, 0}); }

 private:
  struct State {
    explicit State(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    std::string received;
    bool ended = false;
    bool closeAnswered = false;
  };

  void write(std::vector<unsigned char> bytes) {
    boost::system::error_code ignored;
    boost::asio::write(state_->socket, boost::asio::buffer(bytes), ignored);
  }

  static std::vector<Frame> framesIn(const std::string& received) {
    std::vector<Frame> frames;
    auto at = received.find("\r\n\r\n");
    if (at == std::string::npos || received.rfind("HTTP/1.1 101", 0) != 0) return frames;
    at += 4;
    for (;;) {
      if (received.size() < at + 2) break;
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received[i]); };
      std::size_t length = byte(at + 1) & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (received.size() < at + 4) break;
        length = byte(at + 2) << 8 | byte(at + 3);
        header = 4;
      } else if (length == 127) {
        break;  // never sent to this client
      }
      if (received.size() < at + header + length) break;
      frames.push_back({byte(at) & 0x0F, received.substr(at + header, length)});
      at += header + length;
    }
    return frames;
  }

  static boost::asio::awaitable<void> readAll(std::shared_ptr<State> state) {
    char buffer[4096];
    for (;;) {
      boost::system::error_code error;
      std::size_t n = co_await state->socket.async_read_some(
          boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) break;
      state->received.append(buffer, n);
      if (!state->closeAnswered) {
        const auto frames = framesIn(state->received);
        if (std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.opcode == 0x8; })) {
          state->closeAnswered = true;
          const unsigned char reply[8] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE9};
          boost::asio::write(state->socket, boost::asio::buffer(reply), error);
        }
      }
    }
    // As a client does: once the server has ended its side, end ours, so its close handshake completes.
    boost::system::error_code ignored;
    state->socket.close(ignored);
    state->ended = true;
  }

  std::shared_ptr<State> state_;
};

// What a client sends to open a WebSocket on "/ws".
inline const std::string kWebSocketUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One HTTP exchange with the local server: everything the server answered before it ended the connection.
inline std::string httpExchange(Loop& loop, int port, const std::string& request) {
  RawClient client(loop, port, request);
  EXPECT_TRUE(loop.runUntil([&] { return client.ended(); })) << "no complete answer to " << request;
  return client.received();
}

}  // namespace test
}  // namespace marrobel::signaling
