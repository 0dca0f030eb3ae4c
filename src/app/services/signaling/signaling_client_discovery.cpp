#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/services/peer/peer_protocol.hpp"
#include "app/services/signaling/discovery_socket.hpp"
#include "app/services/signaling/interface_broadcasts.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kFreshFor = 6s;
constexpr auto kProbeFor = 3s;
constexpr auto kExpireAfter = 12s;
constexpr auto kExpectedGrace = 12s;
constexpr auto kDiscoveryTick = 3s;
// How far real ticks may drift against each other; well below one period.
constexpr auto kTickJitter = 500ms;
constexpr auto kPrewarmDelay = 750ms;
constexpr std::array kBurstDelays{250ms, 750ms, 1500ms};
// How long the list of local subnets is trusted before it is read again.
constexpr auto kSubnetsFreshFor = 2s;
constexpr auto kReplyWindow = 1s;
// Sources remembered for the reply limit before the stale ones are forgotten.
constexpr std::size_t kMaxReplyWindows = 4096;

// Network unreachable and host unreachable, in macOS and Linux numbering.
bool isTransientDiscoveryRouteError(int errnoValue) {
  return errnoValue == 51 || errnoValue == 65 || errnoValue == 101 || errnoValue == 113;
}

}  // namespace

json::object SignalingClient::identityPayload(const std::string& type, int version) const {
  json::object payload;
  payload["type"] = type;
  payload["service"] = PeerProtocol::kService;
  payload["protocolVersion"] = version;
  payload["instanceId"] = instanceId_;
  payload["deviceKey"] = deviceKey_;
  payload["identityPublicKey"] = identity_.publicKey();
  payload["name"] = deviceName_;
  payload["platform"] = platform_;
  payload["browser"] = "";
  payload["webSocketPort"] = httpPort_.value_or(8787);
  payload["onlineSince"] = onlineSince_ ? json::value(formatIsoUtc(*onlineSince_)) : json::value(nullptr);
  json::object capabilities;
  capabilities["resume"] = true;
  capabilities["contentHash"] = "sha256-stream";
  capabilities["dedupeFingerprint"] = "size+sample-sha256-v3";
  capabilities["contentDedupe"] = true;
  capabilities["implicitTasks"] = true;
  capabilities["bidirectional"] = true;
  capabilities["directPeerSignaling"] = true;
  capabilities["trustedDeferredDelivery"] = true;
  capabilities["standaloneTrustedPairing"] = true;
  capabilities["folderTreeV1"] = true;
  capabilities["signedSignaling"] = "ed25519-v1";
  payload["capabilities"] = std::move(capabilities);
  return payload;
}

void SignalingClient::requestReceivers(std::optional<std::string> address, std::optional<int> port) {
  if (status_ != SignalingStatus::online || !discoverySocket_) return;
  if (address) {
    sendDiscover(*address, port.value_or(network_.broadcastPort));
  } else {
    broadcastDiscover(port.value_or(network_.broadcastPort));
  }
}

void SignalingClient::sendDiscover(const std::string& address, int port) {
  if (!discoverySocket_ || port <= 0 || port > 65535) return;
  const std::string text = json::serialize(identityPayload("discover", protocolVersion));
  sendDatagram(text, address, port);
}

void SignalingClient::broadcastDiscover(int port) {
  if (!discoverySocket_ || port <= 0 || port > 65535) return;
  ++discoveryStats_.broadcasts;
  const std::string text = json::serialize(identityPayload("discover", protocolVersion));
  sendDatagram(text, network_.broadcastAddress, port);
  if (!network_.interfaceBroadcasts) return;
  for (const std::string& address : interfaceBroadcastAddresses()) {
    if (address != network_.broadcastAddress) sendDatagram(text, address, port);
  }
}

bool SignalingClient::sendDatagram(const std::string& text, const std::string& address, int port) {
  if (!discoverySocket_) return false;
  const int error = discoverySocket_->send(text, address, static_cast<std::uint16_t>(port));
  if (error == 0) {
    ++discoveryStats_.datagramsSent;
  } else {
    ++discoveryStats_.sendFailures;
  }
  // A failed send (no route, socket closed meanwhile) does not stop discovery; it is told once per cause.
  if (auto line = sendLog_.record(address + ":" + std::to_string(port), error)) {
    logMessage(line->level, line->text);
  }
  return error == 0;
}

void SignalingClient::dialForDiscovery(const std::string& instanceId) {
  // Announcements are unsigned: whatever they claim, discovery dials only into the local network, a few peers
  // at a time (and one dial per peer: a second one joins the first). The dial goes to the address checked
  // here, not to one that a later announcement sets.
  const PeerRecord* record = findPeer(instanceId);
  if (record == nullptr || !isLocalAddress(record->address) ||
      connections_.backgroundDialCount() >= maxDiscoveryDials) {
    ++discoveryStats_.dialsWithheld;
    return;
  }
  ++discoveryStats_.dialsStarted;
  connectToPeer(*record);
}

bool SignalingClient::isLocalAddress(const std::string& address) {
  const SteadyTime now = clock_.steadyNow();
  if (!localSubnetsReadAt_ || now - *localSubnetsReadAt_ >= kSubnetsFreshFor) {
    localSubnets_ = localInterfaceSubnets();
    localSubnetsReadAt_ = now;
  }
  return isInsideSubnets(localSubnets_, address);
}

bool SignalingClient::takeReplyTurn(const std::string& address) {
  const SteadyTime now = clock_.steadyNow();
  if (replyWindows_.size() >= kMaxReplyWindows) {
    std::erase_if(replyWindows_, [&](const auto& entry) { return now - entry.second.start >= kReplyWindow; });
  }
  if (replyWindows_.size() >= kMaxReplyWindows && !replyWindows_.contains(address)) return false;
  ReplyWindow& window = replyWindows_[address];
  if (window.replies == 0 || now - window.start >= kReplyWindow) {
    window.start = now;
    window.replies = 0;
  }
  if (window.replies >= maxRepliesPerSecond) return false;
  ++window.replies;
  return true;
}

void SignalingClient::scheduleDiscoveryBurst() {
  burstTimers_.clear();
  for (auto delay : kBurstDelays) {
    burstTimers_.push_back(clock_.startTimer(delay, [this] { requestReceivers(); }));
  }
}

void SignalingClient::startDiscoveryTick() {
  discoveryTimer_ = clock_.startPeriodic(kDiscoveryTick, [this] {
    refreshDiscoveredPeers();
    requestReceivers();
  });
}

asio::awaitable<void> SignalingClient::receiveDiscovery(std::shared_ptr<DiscoverySocket> socket,
                                                        std::uint64_t generation) {
  std::weak_ptr<int> life = life_;
  for (;;) {
    DiscoverySocket::Datagram datagram;
    std::optional<int> failure;
    std::string failureText;
    try {
      auto receiving = socket->receive();
      datagram = co_await std::move(receiving);
    } catch (const SocketError& error) {
      failure = error.errnoValue();
      failureText = error.message();
    }
    if (life.expired() || disposed_ || generation != runtimeGeneration_ || !socket->isOpen()) co_return;
    if (failure) {
      if (isTransientDiscoveryRouteError(*failure)) continue;
      logWarning("Discovery socket failed, restarting the network runtime: " + failureText);
      spawnLogged(executor_, restart(), "Signaling restart");
      co_return;
    }
    handleDatagram(datagram.data, datagram.address, datagram.port);
    ++discoveryStats_.datagramsHandled;
  }
}

void SignalingClient::handleDatagram(const std::string& data, const std::string& address, int port) {
  if (disposed_) return;
  try {
    // The parser refuses malformed UTF-8.
    boost::system::error_code error;
    json::value value = jsonParse(data, error);
    if (error || !value.is_object()) return;
    const json::object& message = value.get_object();
    if (!PeerProtocol::isPeerProtocol(message)) return;
    const json::value* version = jsonFind(message, "protocolVersion");
    const json::value* type = jsonFind(message, "type");
    if (type == nullptr || !type->is_string()) return;
    const bool isDiscover = type->get_string() == "discover";
    if (!isDiscover && type->get_string() != "peer") return;
    rememberDiscoveredPeer(message, address, port);
    if (!isDiscover) return;
    // A reply is larger than the discover and signed: only a sender whose keys hold together, inside the
    // local network and not too often gets one, so that nobody can aim replies at a third party.
    const std::string deviceKey = PeerProtocol::sanitizeDeviceKey(jsonFind(message, "deviceKey"));
    const std::string publicKey = PeerProtocol::sanitizePublicKey(jsonFind(message, "identityPublicKey"));
    if (publicKey.empty() || deviceKey != DeviceIdentityService::keyIdForPublicKey(publicKey) ||
        !isLocalAddress(address) || !takeReplyTurn(address)) {
      ++discoveryStats_.discoversUnanswered;
      return;
    }
    if (discoverySocket_ && discoverySocket_->isOpen() && port > 0) {
      const std::string answer = json::serialize(
          identityPayload("peer", static_cast<int>(jsonToInt64(*version, "invalid_version"))));
      sendDatagram(answer, address, port);
    }
  } catch (const std::exception&) {
    // Malformed datagrams are dropped without an answer.
  }
}

void SignalingClient::rememberDiscoveredPeer(const json::object& message, const std::string& address,
                                             int port) {
  const json::value* instanceId = jsonFind(message, "instanceId");
  if (instanceId == nullptr || !instanceId->is_string() || instanceId->get_string().empty() ||
      instanceId->get_string() == instanceId_) {
    return;
  }
  const json::value* portValue = jsonFindNonNull(message, "webSocketPort");
  if (portValue == nullptr) return;
  if (!jsonIsNumber(*portValue)) throw FormatError("invalid_web_socket_port");
  const std::int64_t webSocketPort = jsonToInt64(*portValue, "invalid_web_socket_port");
  if (webSocketPort < 1 || webSocketPort > 65535) return;

  RememberedPeer peer;
  peer.instanceId = std::string(instanceId->get_string());
  peer.address = address;
  peer.name = PeerProtocol::sanitizeName(jsonFind(message, "name"), "Unnamed device");
  peer.platform = PeerProtocol::sanitizeName(jsonFind(message, "platform"), "unknown");
  peer.browser = PeerProtocol::sanitizeName(jsonFind(message, "browser"), "");
  if (const auto* capabilities = jsonOptionalObject(message, "capabilities", "invalid_capabilities")) {
    peer.capabilities = *capabilities;
  }
  if (auto onlineSince = jsonOptionalString(message, "onlineSince", "invalid_online_since")) {
    peer.onlineSince = parseIsoDateTime(*onlineSince);
  }
  peer.deviceKey = PeerProtocol::sanitizeDeviceKey(jsonFind(message, "deviceKey"));
  peer.identityPublicKey = PeerProtocol::sanitizePublicKey(jsonFind(message, "identityPublicKey"));
  // Announcements are unsigned claims; one whose device key is not derived from its public key is not even
  // remembered.
  if (peer.deviceKey != DeviceIdentityService::keyIdForPublicKey(peer.identityPublicKey)) return;
  peer.protocolVersion =
      static_cast<int>(jsonToInt64(*jsonFind(message, "protocolVersion"), "invalid_version"));
  peer.webSocketPort = static_cast<int>(webSocketPort);
  peer.discoveryPort = port;
  // Announcements are unsigned: while a connection has proved other keys for this identifier, the datagram
  // is a spoof (or stale) and must not replace the record, which would hide the proved connection from every
  // look-up that checks the recorded keys.
  if (auto proved = connections_.newestAuthenticatedConnectionFor(peer.instanceId);
      proved &&
      (proved->identityPublicKey != peer.identityPublicKey || proved->deviceKey != peer.deviceKey)) {
    logDebug("Announcement of " + peer.instanceId + " ignored: its keys differ from its open connection's");
    return;
  }
  const std::string id = peer.instanceId;
  rememberPeer(std::move(peer));
  prewarmTrustedPairingConnection(id);
}

SignalingClient::PeerRecord* SignalingClient::findPeer(const std::string& instanceId) {
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const PeerRecord& record) { return record.receiver.instanceId == instanceId; });
  return it == peers_.end() ? nullptr : &*it;
}

const SignalingClient::PeerRecord* SignalingClient::findPeer(const std::string& instanceId) const {
  return const_cast<SignalingClient*>(this)->findPeer(instanceId);
}

bool SignalingClient::makeRoomForPeer(SteadyTime now) {
  if (peers_.size() < maxPeers) return true;
  // Only a record that has gone quiet gives way, so a flood of invented peers cannot push out live ones.
  auto stalest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (now - it->lastSeen < kFreshFor || hasAuthenticatedOpenConnection(it->receiver.instanceId)) continue;
    if (stalest == peers_.end() || it->lastSeen < stalest->lastSeen) stalest = it;
  }
  if (stalest == peers_.end()) return false;
  peers_.erase(stalest);
  return true;
}

ReceiverInstance SignalingClient::rememberPeer(RememberedPeer peer) {
  const SteadyTime now = clock_.steadyNow();
  PeerRecord* existing = findPeer(peer.instanceId);
  const bool endpointChanged = existing != nullptr && (existing->address != peer.address ||
                                                       existing->webSocketPort != peer.webSocketPort);

  json::object announced;
  announced["instanceId"] = peer.instanceId;
  announced["name"] = peer.name;
  announced["platform"] = peer.platform;
  announced["browser"] = peer.browser;
  announced["capabilities"] = peer.capabilities;
  announced["onlineSince"] =
      peer.onlineSince ? json::value(formatIsoUtc(*peer.onlineSince)) : json::value(nullptr);
  announced["deviceKey"] = peer.deviceKey;
  announced["identityPublicKey"] = peer.identityPublicKey;

  PeerRecord record;
  record.receiver = ReceiverInstance::fromJson(announced);
  record.address = peer.address;
  record.webSocketPort = peer.webSocketPort;
  record.discoveryPort = peer.discoveryPort;
  if (!record.discoveryPort && existing != nullptr && existing->address == peer.address) {
    record.discoveryPort = existing->discoveryPort;
  }
  record.protocolVersion = peer.protocolVersion;
  record.lastSeen = now;

  if (existing != nullptr) {
    *existing = std::move(record);
  } else {
    if (!makeRoomForPeer(now)) {
      logDebug("Peer table full; announcement of " + peer.instanceId + " dropped");
      return ReceiverInstance::fromJson(announced);
    }
    peers_.push_back(std::move(record));
  }
  ReceiverInstance receiver = findPeer(peer.instanceId)->receiver;
  connections_.peerRecordChanged(peer.instanceId);
  publishReceivers();
  if (endpointChanged && !disposed_) changes_.notifyListeners();
  return receiver;
}

void SignalingClient::refreshDiscoveredPeers() {
  const SteadyTime now = clock_.steadyNow();
  std::vector<std::string> removed;
  // Index-based: a dial started from here must not invalidate the walk.
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    const std::string id = peers_[i].receiver.instanceId;
    if (hasAuthenticatedOpenConnection(id)) {
      peers_[i].markSeen(now);
      continue;
    }
    if (peers_[i].lastSeen > now - kFreshFor) continue;
    if (!peers_[i].probeDeadline || !peers_[i].probeRepeated) {
      const bool first = !peers_[i].probeDeadline;
      peers_[i].probeRepeated = !first;
      peers_[i].probeDeadline = now + kProbeFor;
      if (first && !peers_[i].receiver.identityPublicKey.empty() && canPrewarmPeer(id)) dialForDiscovery(id);
      // Like dials, probes go only into the local network: an announcement's source address is a claim,
      // and a probe must not become a datagram aimed at a third party.
      if (i < peers_.size() && peers_[i].discoveryPort.value_or(0) > 0 && isLocalAddress(peers_[i].address)) {
        sendDiscover(peers_[i].address, *peers_[i].discoveryPort);
      }
      continue;
    }
    if (peers_[i].lastSeen > now - kExpireAfter) continue;
    // The deadline was set one tick ago; a tick that fires a little earlier within its period than the last
    // one must still see it as passed.
    const SteadyTime deadline = *peers_[i].probeDeadline - kTickJitter;
    if (now < deadline) continue;
    const auto expected = expectedPublicKeyFor(id);
    const std::string& key = peers_[i].receiver.identityPublicKey;
    if (key.empty() || !expected || *expected != key) {
      removed.push_back(id);
    } else if (!(now < deadline + kExpectedGrace)) {
      removed.push_back(id);
    }
  }
  std::erase_if(peers_, [&](const PeerRecord& record) {
    return std::find(removed.begin(), removed.end(), record.receiver.instanceId) != removed.end();
  });
  publishReceivers();
}

void SignalingClient::publishReceivers() {
  if (disposed_) return;
  std::vector<ReceiverInstance> list;
  list.reserve(peers_.size());
  for (const auto& record : peers_) list.push_back(record.receiver);
  std::sort(list.begin(), list.end(), [](const ReceiverInstance& a, const ReceiverInstance& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.instanceId < b.instanceId;
  });
  const bool same =
      list.size() == receivers_.size() &&
      std::equal(list.begin(), list.end(), receivers_.begin(), [](const auto& a, const auto& b) {
        return a.instanceId == b.instanceId && a.deviceKey == b.deviceKey &&
               a.identityPublicKey == b.identityPublicKey && a.name == b.name && a.platform == b.platform;
      });
  if (same) return;
  receivers_ = std::move(list);
  changes_.notifyListeners();
}

bool SignalingClient::canPrewarmPeer(const std::string& instanceId) const {
  if (disposed_ || status_ != SignalingStatus::online) return false;
  const PeerRecord* record = findPeer(instanceId);
  if (record == nullptr || !record->receiver.supportsStandaloneTrustedPairing) return false;
  return !hasOpenConnection(instanceId) && !hasPendingDial(instanceId);
}

void SignalingClient::prewarmTrustedPairingConnection(const std::string& instanceId) {
  if (!canPrewarmPeer(instanceId)) return;
  // The device with the smaller identifier dials at once; the other waits to see whether that dial comes.
  if (instanceId_ < instanceId) {
    dialForDiscovery(instanceId);
    return;
  }
  auto pending = prewarmTimers_.find(instanceId);
  if (pending != prewarmTimers_.end() && pending->second.isActive()) return;
  prewarmTimers_[instanceId] = clock_.startTimer(kPrewarmDelay, [this, instanceId] {
    prewarmTimers_.erase(instanceId);
    if (canPrewarmPeer(instanceId)) dialForDiscovery(instanceId);
  });
}

}  // namespace marrobel::signaling
