#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "unit/peer/peer_test_support.hpp"
#include "unit/signaling/signaling_client_test_access.hpp"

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

// The io_context and manual clock of one test. Real loopback sockets need real time to move, so waits run
// the loop in short slices; timers move only with the manual clock.
struct Loop {
  boost::asio::io_context io;
  ManualClock clock{io};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};

  void runFor(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
  }
  // Runs the loop until `done` holds; false when 5 s of real time pass first.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    return true;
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
    char buffer[65536];
    for (;;) {
      boost::system::error_code error;
      boost::asio::ip::udp::endpoint from;
      std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (error) break;
      boost::system::error_code parseError;
      auto value = boost::json::parse(std::string_view(buffer, n), parseError);
      out.push_back(!parseError && value.is_object() ? value.get_object() : boost::json::object{});
    }
    return out;
  }

 private:
  boost::asio::ip::udp::socket socket_;
};

using marrobel::testing::taskWithFiles;

inline SignalingNetworkOptions loopbackOptions(std::uint16_t broadcastPort) {
  SignalingNetworkOptions options;
  options.bindAddress = "127.0.0.1";
  options.httpPort = 0;
  options.discoveryPort = 0;
  options.broadcastAddress = "127.0.0.1";
  options.broadcastPort = broadcastPort;
  return options;
}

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

// Connects `client` and waits until it is online, then lets its first broadcasts land and drops them.
inline void goOnline(Loop& loop, SignalingClient& client, FakeDatagramPeer& broadcast) {
  spawnLogged(loop.io.get_executor(), client.connect(), "connect");
  ASSERT_TRUE(loop.runUntil([&] { return client.status() == SignalingStatus::online; }));
  loop.runFor(std::chrono::milliseconds(20));
  broadcast.drain();
}

// Ends a test's client: stops listening to its changes, destroys it and runs what it left due.
inline void closeClient(ListenerHandle& listener, std::unique_ptr<SignalingClient>& client, Loop& loop) {
  listener.cancel();
  client.reset();
  loop.clock.runReady();
}

// One HTTP exchange over a blocking loopback socket on a helper thread while the loop runs.
inline std::string httpExchange(Loop& loop, int port, const std::string& request) {
  auto result = std::async(std::launch::async, [port, request] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string response;
    char buffer[4096];
    boost::system::error_code error;
    for (;;) {
      std::size_t n = socket.read_some(boost::asio::buffer(buffer), error);
      if (error) break;
      response.append(buffer, n);
    }
    return response;
  });
  loop.runUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

}  // namespace test
}  // namespace marrobel::signaling
