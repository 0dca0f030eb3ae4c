/*
 * Joins the client to its connection set in both directions. Inwards, the set reads identity,
 * runtime state and peer records through the nested host, and reports hellos, sightings and events
 * back to the client. Outwards, discovery look-ups, peer getters and send operations go from the
 * client to the set. Getters that know two sources ask an authenticated connection first and turn
 * to the peer table only when it gives no answer. The send operations keep no state here: they
 * convert or add an argument where needed and pass the call on.
 */
#include <algorithm>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_task.hpp"
#include "app/platform/device_info.hpp"
#include "app/services/peer/peer_socket.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// The signaling connections seen from the client: what the connection set reads and tells through its host,
// the look-ups discovery makes, the peer getters and the send operations.

#include "app/services/signaling/imports.hpp"

namespace marrobel::signaling {

namespace asio = boost::asio;
namespace json = boost::json;

// ---------------------------------------------------------------------------------------------------------
// The host of the connection set

bool SignalingClient::ConnectionHost::isDisposed() const {
  return client_.disposed_;
}

// Read from the client on each call, since the host holds only a reference to it and no copy of
// its own.
std::uint64_t SignalingClient::ConnectionHost::runtimeGeneration() const {
  return client_.runtimeGeneration_;
}

// Judged by whether a discovery socket is held, not by status_, so the two are separate facts and
// a change to one does not show in the other.
bool SignalingClient::ConnectionHost::isOnline() const {
  return client_.discoverySocket_ != nullptr;
}

const std::string& SignalingClient::ConnectionHost::instanceId() const {
  return client_.instanceId_;
}

// Hands out the client's own string. updateConfiguration stores a new name there, so a caller that
// needs the name of this moment has to copy it.
const std::string& SignalingClient::ConnectionHost::deviceName() const {
  return client_.deviceName_;
}

json::object SignalingClient::ConnectionHost::identityPayload(const std::string& type, int version) const {
  return client_.identityPayload(type, version);
}

// Joins the endpoint and the announced keys of one peer record in a single view; none when the
// table has no such peer. The keys may stem from an unsigned announcement, so a match with them
// alone proves nothing about the sender.
std::optional<PeerRecordView> SignalingClient::ConnectionHost::peerRecord(
    const std::string& instanceId) const {
  const PeerRecord* record = client_.findPeer(instanceId);
  if (record == nullptr) return std::nullopt;
  return PeerRecordView{record->address,
                        record->webSocketPort,
                        record->protocolVersion,
                        record->receiver.deviceKey,
                        record->receiver.identityPublicKey,
                        record->receiver.name};
}

void SignalingClient::ConnectionHost::requestReceivers() {
  // Without arguments the datagram goes to the broadcast address, and nothing is sent unless the
  // client is online.
  client_.requestReceivers();
}

// Besides the time of the sighting, markSeen clears the probe deadline and the repeated-probe
// flag, so a peer heard from in the middle of a probe starts again with a clean state. A peer
// without a record is ignored; none is created here.
void SignalingClient::ConnectionHost::markPeerSeen(const std::string& instanceId) {
  if (PeerRecord* record = client_.findPeer(instanceId)) record->markSeen(client_.clock_.steadyNow());
}

void SignalingClient::ConnectionHost::rememberPeerFromHello(const PeerHelloAnnouncement& hello) {
  // Stops before the table is touched, so a hello that arrives after dispose neither adds a record
  // nor reaches the listeners.
  if (client_.disposed_) return;
  RememberedPeer peer;
  peer.instanceId = hello.instanceId;
  peer.address = hello.address;
  peer.name = hello.name;
  peer.platform = hello.platform;
  peer.browser = hello.browser;
  peer.capabilities = hello.capabilities;
  peer.onlineSince = hello.onlineSince;
  peer.deviceKey = hello.deviceKey;
  peer.identityPublicKey = hello.identityPublicKey;
  peer.protocolVersion = hello.protocolVersion;
  peer.webSocketPort = hello.webSocketPort;
  // No discovery port: the record keeps its own while the address stays the same.
  ReceiverInstance receiver = client_.rememberPeer(std::move(peer));
  // Told after the table is updated, so a listener that looks the peer up finds the new record.
  // When a full table dropped the peer, rememberPeer still gives the receiver, and the proved name
  // and keys are announced all the same.
  client_.authenticatedPeers_.add(std::move(receiver));
}

void SignalingClient::ConnectionHost::cancelPrewarm(const std::string& instanceId) {
  // Erasing by key does nothing when no prewarm timer is stored for the peer, so callers need not
  // check first.
  client_.prewarmTimers_.erase(instanceId);
}

// The identifier is left unused because the change notice names no peer. After dispose it is left
// out, as listeners must hear nothing more.
void SignalingClient::ConnectionHost::lastConnectionRemoved(const std::string&) {
  if (!client_.disposed_) client_.changes_.notifyListeners();
}

void SignalingClient::ConnectionHost::emit(PeerEvent event) {
  // Goes into the queue and not straight to messages_; adding to the stream directly would bypass
  // the merging and could overtake events that still wait.
  if (!client_.disposed_) client_.messageQueue_.add(std::move(event));
}

// Answers false in every doubtful case: no check installed, no identity public key, or a check
// that throws a standard exception. A failed look-up thus costs the sender its privilege but does
// not break the connection that asked.
bool SignalingClient::ConnectionHost::isTrustedSender(const PeerSenderView& sender) const {
  // Tested before the call because invoking an empty std::function throws, and because a sender
  // without a public key has no identity to look up.
  if (!client_.trustedSenderCheck_ || sender.keys.identityPublicKey.empty()) return false;
  try {
    return client_.trustedSenderCheck_(sender.instanceId, sender.keys.deviceKey,
                                       sender.keys.identityPublicKey);
  } catch (const std::exception& error) {
    logWarning(std::string("Could not look up whether a sender is trusted: ") + errorText(error));
    return false;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Look-ups of discovery

bool SignalingClient::hasAuthenticatedOpenConnection(const std::string& instanceId) const {
  return connections_.readyOpenConnectionFor(instanceId) != nullptr;
}

// The wider of the two questions: it asks for an open connection, while
// hasAuthenticatedOpenConnection asks for one that is also ready.
bool SignalingClient::hasOpenConnection(const std::string& instanceId) const {
  return connections_.openConnectionFor(instanceId) != nullptr;
}

bool SignalingClient::hasPendingDial(const std::string& instanceId) const {
  return connections_.hasPendingDial(instanceId);
}

std::optional<std::string> SignalingClient::expectedPublicKeyFor(const std::string& instanceId) const {
  return connections_.expectedPublicKeyFor(instanceId);
}

void SignalingClient::connectToPeer(const PeerRecord& record) {
  // With a hook set, the connection set never learns of the dial, and the hook receives the
  // identifier but not the endpoint.
  if (dialHook_) {
    dialHook_(record.receiver.instanceId);
    return;
  }
  connections_.startConnectToPeer(record.receiver.instanceId, record.address, record.webSocketPort);
}

// ---------------------------------------------------------------------------------------------------------
// Peer getters

std::optional<std::string> SignalingClient::peerAddress(const std::string& instanceId) const {
  if (auto connection = connections_.readyOpenConnectionFor(instanceId);
      connection && connection->remoteAddress) {
    return connection->remoteAddress;
  }
  if (const auto* record = findPeer(instanceId)) return record->address;
  return std::nullopt;
}

std::optional<std::string> SignalingClient::authenticatedPeerAddress(const std::string& instanceId) const {
  if (auto connection = connections_.readyOpenConnectionFor(instanceId)) return connection->remoteAddress;
  return std::nullopt;
}

// Address and port are always taken from the same source. If the connection knows address A but no
// port, and the record holds B with port 8787, the result is "B:8787", not A joined to the
// record's port.
std::optional<std::string> SignalingClient::peerEndpoint(const std::string& instanceId) const {
  if (auto connection = connections_.readyOpenConnectionFor(instanceId);
      connection && connection->remoteAddress && connection->webSocketPort) {
    return *connection->remoteAddress + ":" + std::to_string(*connection->webSocketPort);
  }
  if (const auto* record = findPeer(instanceId)) {
    return record->address + ":" + std::to_string(record->webSocketPort);
  }
  return std::nullopt;
}

std::optional<std::string> SignalingClient::peerPlatform(const std::string& instanceId) const {
  // The connection's value is final here: unlike in peerAddress, nothing falls through to the
  // record once a ready connection exists.
  if (auto connection = connections_.readyOpenConnectionFor(instanceId)) return connection->platform;
  if (const auto* record = findPeer(instanceId)) return record->receiver.platform;
  return std::nullopt;
}

bool SignalingClient::peerMatchesIdentity(const std::string& instanceId, const std::string& deviceKey,
                                          const std::string& identityPublicKey) const {
  // A proved connection outranks the record, whose keys may come from an unsigned announcement.
  if (auto connection = connections_.newestAuthenticatedConnectionFor(instanceId)) {
    // Both keys must match, and a mismatch ends the question without a look at the record. If the
    // connection proved key K2 while the record still holds K1, asking with K1 gives false.
    return connection->deviceKey == deviceKey && connection->identityPublicKey == identityPublicKey;
  }
  const auto* record = findPeer(instanceId);
  return record != nullptr && record->receiver.deviceKey == deviceKey &&
         record->receiver.identityPublicKey == identityPublicKey;
}

// Stricter than the private hasOpenConnection despite the similar name: the keys must also be
// those recorded for the peer. Swapping one for the other changes the answer for a peer whose keys
// differ from its record.
bool SignalingClient::hasOpenConnectionFor(const std::string& instanceId) const {
  return connections_.hasOpenConnectionFor(instanceId);
}

std::optional<SteadyTime> SignalingClient::openConnectionSince(const std::string& instanceId) const {
  return connections_.openConnectionSince(instanceId);
}

// Searches the published list, not the peer table, so a peer that is remembered but not yet
// published counts as not advertised.
bool SignalingClient::isAdvertised(const std::string& instanceId) const {
  return std::ranges::any_of(
      receivers_, [&](const ReceiverInstance& receiver) { return receiver.instanceId == instanceId; });
}

// ---------------------------------------------------------------------------------------------------------
// Send operations

asio::awaitable<bool> SignalingClient::requestTransfer(TransferTask task) {
  // Not a coroutine itself: it returns the awaitable of the connection set. Its own parameters end
  // on return, before the caller awaits, so here and in the awaitable operations below they are
  // moved on rather than lent.
  return connections_.requestTransfer(std::move(task));
}

void SignalingClient::respondToTransfer(TransferAnswer answer) {
  connections_.respondToTransfer(std::move(answer));
}

void SignalingClient::sendReceiverPlanUpdate(const ReceiverTransferPlan& plan, const std::string& peer,
                                             const std::string& taskId) {
  // Turned into JSON here, so the connection set receives a finished message body and needs no
  // knowledge of the plan type.
  connections_.sendReceiverPlanUpdate(plan.toJson(), peer, taskId);
}

asio::awaitable<bool> SignalingClient::requestReceiverPlan(std::string peer, std::string taskId,
                                                           std::int64_t rangeStart) {
  return connections_.requestReceiverPlan(std::move(peer), std::move(taskId), rangeStart);
}

void SignalingClient::sendTaskControl(const std::string& action, const std::string& peer,
                                      const std::string& taskId) {
  connections_.sendTaskControl(action, peer, taskId);
}

asio::awaitable<void> SignalingClient::sendTransferControl(json::object control, std::string peer,
                                                           std::string taskId) {
  return connections_.sendTransferControl(std::move(control), std::move(peer), std::move(taskId));
}

// Gives its result at once, for callers that cannot await; sendTransferControl is the awaitable
// counterpart and reports no boolean.
bool SignalingClient::trySendTransferControl(const json::object& control, const std::string& peer,
                                             const std::string& taskId) {
  return connections_.trySendTransferControl(control, peer, taskId);
}

void SignalingClient::sendSignal(const json::object& signal, const std::string& peer,
                                 const std::string& taskId) {
  connections_.sendSignal(signal, peer, taskId);
}

void SignalingClient::requestFileSignatures(const json::array& items, const std::string& kind,
                                            std::int64_t progressOffset, std::int64_t progressTotal,
                                            const std::string& requestId, const std::string& peer,
                                            const std::string& taskId) {
  // The three identifiers at the end are all strings and the two progress values share one integer
  // type, so a swapped pair would still compile. Keep the order in step with the connection set.
  connections_.requestFileSignatures(items, kind, progressOffset, progressTotal, requestId, peer, taskId);
}

void SignalingClient::respondFileSignatures(const json::array& items, const std::string& kind,
                                            const std::string& requestId, const std::string& peer,
                                            const std::string& taskId) {
  connections_.respondFileSignatures(items, kind, requestId, peer, taskId);
}

asio::awaitable<bool> SignalingClient::sendBackgroundHttpOffer(json::object offer, std::string peer,
                                                               std::string taskId) {
  return connections_.sendBackgroundHttpOffer(std::move(offer), std::move(peer), std::move(taskId));
}

asio::awaitable<bool> SignalingClient::sendBackgroundHttpReceipt(std::string manifestDigest, std::string peer,
                                                                 std::string taskId,
                                                                 std::optional<KnownEndpoint> knownEndpoint) {
  // The endpoint comes last here, where the declaration lets callers omit it, but first in
  // requestBackgroundHttpRetry, where it must be given. The digest, peer and task are plain
  // strings in both, so their order is not checked by the compiler.
  return connections_.sendBackgroundHttpReceipt(std::move(manifestDigest), std::move(peer), std::move(taskId),
                                                std::move(knownEndpoint));
}

asio::awaitable<bool> SignalingClient::requestBackgroundHttpRetry(std::optional<KnownEndpoint> knownEndpoint,
                                                                  std::string manifestDigest,
                                                                  std::string peer, std::string taskId) {
  return connections_.requestBackgroundHttpRetry(std::move(knownEndpoint), std::move(manifestDigest),
                                                 std::move(peer), std::move(taskId));
}

asio::awaitable<void> SignalingClient::acknowledgeBackgroundHttpReceipt(std::string peer,
                                                                        std::string taskId) {
  return connections_.acknowledgeBackgroundHttpReceipt(std::move(peer), std::move(taskId));
}

asio::awaitable<bool> SignalingClient::grantTrust(json::array folders, std::string peer) {
  // The one trust operation that adds something of its own: the platform label, built into an
  // owned string because the call may finish long after this function has returned.
  return connections_.grantTrust(std::move(folders), std::move(peer), std::string(kPlatformLabel));
}

asio::awaitable<bool> SignalingClient::revokeTrust(std::string peer) {
  return connections_.revokeTrust(std::move(peer));
}

asio::awaitable<bool> SignalingClient::requestTrustPairing(std::string peer) {
  return connections_.requestTrustPairing(std::move(peer));
}

asio::awaitable<bool> SignalingClient::rejectTrustPairing(std::string peer) {
  return connections_.rejectTrustPairing(std::move(peer));
}

asio::awaitable<bool> SignalingClient::acknowledgeTrustState(std::string operation, std::string peer) {
  // Operation first, then peer: both are strings, and exchanging them would go unnoticed when
  // compiling.
  return connections_.acknowledgeTrustState(std::move(operation), std::move(peer));
}

}  // namespace marrobel::signaling
