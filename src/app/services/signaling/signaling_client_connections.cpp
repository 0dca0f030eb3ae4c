#include "app/services/peer/peer_socket.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/log.hpp"

#include <algorithm>

// The seams where the peer connection layer attaches: lookups of open connections and dials, the hand-over of
// accepted "/ws" sockets, and what a stop of the runtime closes. Until that layer exists there are no
// connections and no dials; accepted sockets are held until the runtime stops.

namespace marrobel {

bool SignalingClient::hasAuthenticatedOpenConnection(const std::string&) const {
  return false;
}

bool SignalingClient::hasOpenConnection(const std::string&) const {
  return false;
}

bool SignalingClient::hasPendingDial(const std::string&) const {
  return false;
}

std::optional<std::string> SignalingClient::expectedPublicKeyFor(const std::string&) const {
  return std::nullopt;
}

void SignalingClient::connectToPeer(const std::string& instanceId) {
  if (dialHook_) {
    dialHook_(instanceId);
    return;
  }
  logDebug("Peer dial requested for " + instanceId);
}

namespace {

constexpr auto kHelloTimeout = std::chrono::seconds(8);

boost::asio::awaitable<void> closeSocket(std::shared_ptr<PeerSocket> socket, std::uint16_t code,
                                         std::string reason) {
  co_await socket->close(code, std::move(reason));
}

}  // namespace

void SignalingClient::acceptIncomingConnection(std::shared_ptr<PeerSocket> socket, std::uint64_t) {
  PeerSocket* key = socket.get();
  auto helloTimer = clock_.startTimer(kHelloTimeout, [this, key] {
    auto it = std::find_if(incomingSockets_.begin(), incomingSockets_.end(),
                           [key](const IncomingSocket& held) { return held.socket.get() == key; });
    if (it == incomingSockets_.end()) return;
    auto expired = std::move(it->socket);
    incomingSockets_.erase(it);
    spawnLogged(executor_, closeSocket(std::move(expired), 4000, "hello_timeout"),
                "Closing a silent peer socket");
  });
  incomingSockets_.push_back({std::move(socket), std::move(helloTimer)});
}

std::vector<std::shared_ptr<PeerSocket>> SignalingClient::takeConnectionsForStop() {
  std::vector<std::shared_ptr<PeerSocket>> sockets;
  for (auto& held : std::exchange(incomingSockets_, {})) sockets.push_back(std::move(held.socket));
  return sockets;
}

std::optional<std::string> SignalingClient::peerAddress(const std::string& instanceId) const {
  if (const auto* record = findPeer(instanceId)) return record->address;
  return std::nullopt;
}

std::optional<std::string> SignalingClient::peerEndpoint(const std::string& instanceId) const {
  if (const auto* record = findPeer(instanceId)) {
    return record->address + ":" + std::to_string(record->webSocketPort);
  }
  return std::nullopt;
}

std::optional<std::string> SignalingClient::peerPlatform(const std::string& instanceId) const {
  if (const auto* record = findPeer(instanceId)) return record->receiver.platform;
  return std::nullopt;
}

bool SignalingClient::peerMatchesIdentity(const std::string& instanceId, const std::string& deviceKey,
                                          const std::string& identityPublicKey) const {
  const auto* record = findPeer(instanceId);
  return record != nullptr && record->receiver.deviceKey == deviceKey &&
         record->receiver.identityPublicKey == identityPublicKey;
}

}  // namespace marrobel
