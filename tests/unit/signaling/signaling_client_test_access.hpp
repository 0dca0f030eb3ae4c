#pragma once

// The client's private seams, for the tests, the fuzz targets and the test tools that stand in for a device.
// No test framework here: the tools link only the program's library.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/signaling/signaling_client.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

// Reaches the client's private seams in tests.
class SignalingClientTestAccess {
 public:
  static void setDialHook(SignalingClient& client, std::function<void(const std::string&)> hook) {
    client.dialHook_ = std::move(hook);
  }
  // The platform the client announces, for test tools that stand in for a device of another platform.
  static void setPlatform(SignalingClient& client, std::string platform) {
    client.platform_ = std::move(platform);
  }
  static std::uint64_t generation(const SignalingClient& client) { return client.runtimeGeneration_; }
  static PeerConnectionSet& connections(SignalingClient& client) { return client.connections_; }
  // The local server's request handling, as a server started in runtime `generation` runs it.
  static boost::asio::awaitable<void> handleHttpRequest(SignalingClient& client,
                                                        std::shared_ptr<LocalHttpRequest> request,
                                                        std::uint64_t generation) {
    return client.handleHttpRequest(std::move(request), generation);
  }
  static std::size_t peerCount(const SignalingClient& client) { return client.peers_.size(); }
  // One received discovery datagram, as the discovery socket's reader hands it over.
  static void handleDatagram(SignalingClient& client, const std::string& data, const std::string& address,
                             int port) {
    client.handleDatagram(data, address, port);
  }
  // The peer table: instance identifier, device key and public key of each record, in table order.
  static std::vector<std::array<std::string, 3>> peerKeys(const SignalingClient& client) {
    std::vector<std::array<std::string, 3>> out;
    for (const auto& record : client.peers_) {
      out.push_back(
          {record.receiver.instanceId, record.receiver.deviceKey, record.receiver.identityPublicKey});
    }
    return out;
  }
  // How long ago the peer was last heard from, by the client's clock.
  static std::optional<std::chrono::milliseconds> lastSeenAge(const SignalingClient& client,
                                                              const std::string& id) {
    const auto* record = client.findPeer(id);
    if (record == nullptr) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(client.clock_.steadyNow() -
                                                                 record->lastSeen);
  }
};

}  // namespace marrobel::signaling
