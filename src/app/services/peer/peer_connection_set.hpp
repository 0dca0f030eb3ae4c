#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/identity/device_identity_service.hpp"
#include "app/services/peer/connection_admission.hpp"
#include "app/services/peer/inbound_manifest_sessions.hpp"
#include "app/services/peer/peer_connection.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::models {
struct TransferTask;
}  // namespace marrobel::models

namespace marrobel::peer {

// What the peer table holds about a peer, as far as connections need it.
struct PeerRecordView {
  std::string address;
  int webSocketPort = 0;
  int protocolVersion = 1;
  std::string deviceKey;
  std::string identityPublicKey;
  std::string name;  // as announced; for log lines only
};

// An accepted hello or hello_ack, for the peer table (no discovery port: the record keeps its own when the
// address is unchanged).
struct PeerHelloAnnouncement {
  std::string instanceId;
  std::string address;
  std::string name;
  std::string platform;
  std::string browser;
  boost::json::object capabilities;
  std::optional<DateTime> onlineSince;
  std::string deviceKey;
  std::string identityPublicKey;
  int protocolVersion = 1;
  int webSocketPort = 0;
};

// What the connections need of the signaling client that owns them.
class PeerConnectionHost {
 public:
  virtual ~PeerConnectionHost() = default;
  virtual bool isDisposed() const = 0;
  // Moves on with every stop of the network runtime.
  virtual std::uint64_t runtimeGeneration() const = 0;
  // The runtime is online (its discovery socket is bound).
  virtual bool isOnline() const = 0;
  virtual const std::string& instanceId() const = 0;
  virtual const std::string& deviceName() const = 0;
  // The announcement map with this type and version (hello, hello_ack).
  virtual boost::json::object identityPayload(const std::string& type, int version) const = 0;
  virtual std::optional<PeerRecordView> peerRecord(const std::string& instanceId) const = 0;
  // One discover broadcast.
  virtual void requestReceivers() = 0;
  // A message other than hello arrived from the peer: its record (if any) is fresh.
  virtual void markPeerSeen(const std::string& instanceId) = 0;
  virtual void rememberPeerFromHello(const PeerHelloAnnouncement& hello) = 0;
  virtual void cancelPrewarm(const std::string& instanceId) = 0;
  // The peer's last connection went away (listeners are notified).
  virtual void lastConnectionRemoved(const std::string& instanceId) = 0;
  // Adds an event to the message stream.
  virtual void emit(PeerEvent event) = 0;
  // A local event still written as JSON ("error" or "transfer_unavailable"), added as its typed event.
  void emit(const boost::json::object& localEvent) { emit(peerEventFromLocalJson(localEvent)); }
  // Whether this device accepts transfers from the verified sender without a prompt.
  virtual bool isTrustedSender(const PeerSenderView& /*sender*/) const { return false; }
};

// The signaling connections of one network runtime: dials (one shared dial per peer), accepted sockets, the
// hello handshake, the connections per peer, the waits for a ready connection, the handling of every
// received message, the inbound manifest sessions and every send operation. Owned by the signaling client,
// which it reaches through PeerConnectionHost. Lives on the core loop.
class PeerConnectionSet {
 public:
  static constexpr auto kDialTimeout = std::chrono::seconds(4);
  static constexpr auto kHelloTimeout = std::chrono::seconds(8);
  static constexpr auto kPingInterval = std::chrono::seconds(15);
  static constexpr auto kDiscoveryWait = std::chrono::seconds(2);
  // How long a send whose dial failed waits for the peer to connect on its own before dialling again.
  static constexpr auto kRedialWait = std::chrono::milliseconds(100);
  static constexpr auto kAuthenticationWait = std::chrono::seconds(8);
  static constexpr auto kIdentityWait = std::chrono::seconds(3);
  static constexpr std::size_t kManifestPageGroup = 4;
  // Manifest pages signed together before they are sent: enough to keep four signing threads busy, few
  // enough that the receiver starts on the first pages early.
  static constexpr std::int64_t kManifestSigningBatch = 64;
  // Messages of at least this size from an authenticated peer are parsed and their signatures checked on a
  // worker while the next ones are read (the pages of a large offer); at most kMessagesReadAhead messages
  // of a connection wait to be acted on.
  static constexpr std::size_t kCheckOffLoopBytes = 16 * 1024;
  static constexpr std::size_t kMessagesReadAhead = 8;
  // Accepted connections that have not said hello yet, in all and per remote address; the one idle longest
  // is closed to make room for a newcomer.
  static constexpr ConnectionAdmission::Limits kWaitingLimits{.total = 256, .perAddress = 16};
  // Authenticated connections one instance identifier may hold at once; the hello of one more is answered by
  // closing its connection with 1000 "peer_already_connected".
  static constexpr std::size_t kMaxConnectionsPerPeer = 4;

  PeerConnectionSet(boost::asio::any_io_executor executor, Clock& clock, DeviceIdentityService identity,
                    PeerConnectionHost& host);
  ~PeerConnectionSet();
  PeerConnectionSet(const PeerConnectionSet&) = delete;
  PeerConnectionSet& operator=(const PeerConnectionSet&) = delete;

  using ConnectionPtr = std::shared_ptr<PeerConnection>;

  // ---- Connections

  // A socket upgraded on "/ws" by the local server in runtime `generation`: closed with 1001
  // "peer_restarting" when that runtime is gone, else attached as an anonymous connection that must send
  // its hello within 8 seconds and counts against kWaitingLimits until then.
  void acceptIncoming(std::shared_ptr<PeerSocket> socket, std::uint64_t generation);
  // Dials the peer, or gives its open connection, or joins the dial in progress. The connection may still be
  // unauthenticated. None when the peer cannot be dialled.
  boost::asio::awaitable<ConnectionPtr> connectToPeer(
      std::string instanceId, std::optional<KnownEndpoint> knownEndpoint = std::nullopt);
  // Starts connectToPeer without waiting (prewarming, probes), to the endpoint the caller checked: the dial
  // begins a turn later, and an announcement handled meanwhile may have moved the record elsewhere, where
  // the dial does not follow.
  void startConnectToPeer(const std::string& instanceId, std::string checkedAddress, int checkedPort);
  // The one wait every send goes through: an authenticated connection open in the current runtime whose keys
  // are the peer's, or none.
  boost::asio::awaitable<ConnectionPtr> readyConnectionFor(
      std::string instanceId, std::optional<KnownEndpoint> knownEndpoint = std::nullopt);
  // The newest authenticated open connection of the current runtime whose verified keys are the ones recorded
  // for the peer.
  ConnectionPtr readyOpenConnectionFor(const std::string& instanceId) const;
  // The newest authenticated open connection of the current runtime, whatever keys the peer table records:
  // for identity checks that must see a connection's own keys (peerMatchesIdentity). Never send on it.
  ConnectionPtr newestAuthenticatedConnectionFor(const std::string& instanceId) const;
  // readyOpenConnectionFor, else the newest open connection that has not authenticated yet.
  ConnectionPtr openConnectionFor(const std::string& instanceId) const;
  bool hasOpenConnectionFor(const std::string& instanceId) const {
    return readyOpenConnectionFor(instanceId) != nullptr;
  }
  // The earliest authentication among the connections readyOpenConnectionFor could give; none without one.
  std::optional<SteadyTime> openConnectionSince(const std::string& instanceId) const;
  bool hasPendingDial(const std::string& instanceId) const { return pendingDials_.contains(instanceId); }
  // Dials started with startConnectToPeer that have not ended yet.
  std::size_t backgroundDialCount() const { return backgroundDials_; }
  // The key a dial in progress expects; else the key of the peer's open connection (proved, else expected).
  std::optional<std::string> expectedPublicKeyFor(const std::string& instanceId) const;
  bool isOpenInCurrentRuntime(const PeerConnection& connection) const;
  std::size_t connectionCount() const { return connections_.size(); }
  // Accepted connections still waiting for their hello.
  std::size_t waitingConnectionCount() const { return waiting_.size(); }
  // The peer table learned or replaced the peer's record: wakes the sends waiting for it.
  void peerRecordChanged(const std::string& instanceId);
  // Sends waiting for news of a peer (a record, a connection, an authentication); for tests.
  std::size_t peerWaiterCount() const {
    std::size_t count = 0;
    for (const auto& [peer, news] : peerNews_) count += news.waiters;
    return count;
  }

  // The stop of the runtime (the host has already moved the generation on): forgets every connection, dial
  // and manifest session and gives the sockets, which the caller closes with closeForRestart.
  std::vector<std::shared_ptr<PeerSocket>> takeConnectionsForStop();
  // Closes sockets one after another with 1001 "peer_restarting". Owns what it uses.
  static boost::asio::awaitable<void> closeForRestart(std::vector<std::shared_ptr<PeerSocket>> sockets);

  // Queues a message on the connection's send chain; false (nothing queued) when the connection is not open
  // in the current runtime. True means queued, not delivered.
  bool sendRaw(const ConnectionPtr& connection, const boost::json::object& message);
  // The same for a message the caller gives up: it moves into the send chain without being copied.
  bool sendRaw(const ConnectionPtr& connection, boost::json::object&& message);
  // Queues a text signed already (PeerProtocol::signedText at the current protocol version), written as is.
  bool sendSigned(const ConnectionPtr& connection, std::string text);

  // ---- Send operations. Results mean only "queued on an authenticated connection".

  // Direct: waits for a ready connection; false when there is none.
  boost::asio::awaitable<bool> sendTo(std::string instanceId, boost::json::object message,
                                      std::optional<KnownEndpoint> knownEndpoint = std::nullopt);
  // Routed: sendTo, and when it gives false an "error" event with the message's task id and
  // "target_unavailable".
  boost::asio::awaitable<void> sendRouted(std::string instanceId, boost::json::object message);
  // sendRouted started without waiting.
  void startSendRouted(std::string instanceId, boost::json::object message);

  // Offers a task: its offer and then its manifest pages, queued a batch at a time as they are signed. False
  // (with a "transfer_unavailable" event) when the receiver cannot be reached, the connection closes
  // meanwhile, or a page would be larger than a peer accepts.
  boost::asio::awaitable<bool> requestTransfer(TransferTask task);
  void respondToTransfer(TransferAnswer answer);
  void sendReceiverPlanUpdate(const boost::json::value& plan, const std::string& peer,
                              const std::string& taskId);
  boost::asio::awaitable<bool> requestReceiverPlan(std::string peer, std::string taskId,
                                                   std::int64_t rangeStart);
  void sendTaskControl(const std::string& action, const std::string& peer, const std::string& taskId);
  boost::asio::awaitable<void> sendTransferControl(boost::json::object control, std::string peer,
                                                   std::string taskId);
  bool trySendTransferControl(const boost::json::object& control, const std::string& peer,
                              const std::string& taskId);
  void sendSignal(const boost::json::object& signal, const std::string& peer, const std::string& taskId);
  void requestFileSignatures(const boost::json::array& items, const std::string& kind,
                             std::int64_t progressOffset, std::int64_t progressTotal,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId);
  void respondFileSignatures(const boost::json::array& items, const std::string& kind,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId);
  boost::asio::awaitable<bool> sendBackgroundHttpOffer(boost::json::object offer, std::string peer,
                                                       std::string taskId);
  boost::asio::awaitable<bool> sendBackgroundHttpReceipt(
      std::string manifestDigest, std::string peer, std::string taskId,
      std::optional<KnownEndpoint> knownEndpoint = std::nullopt);
  boost::asio::awaitable<bool> requestBackgroundHttpRetry(std::optional<KnownEndpoint> knownEndpoint,
                                                          std::string manifestDigest, std::string peer,
                                                          std::string taskId);
  boost::asio::awaitable<void> acknowledgeBackgroundHttpReceipt(std::string peer, std::string taskId);
  // `platform` is this edition's platform label.
  boost::asio::awaitable<bool> grantTrust(boost::json::array folders, std::string peer, std::string platform);
  boost::asio::awaitable<bool> revokeTrust(std::string peer);
  boost::asio::awaitable<bool> requestTrustPairing(std::string peer);
  boost::asio::awaitable<bool> rejectTrustPairing(std::string peer);
  boost::asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer);

  InboundManifestSessions& manifestSessions() { return manifests_; }
  const DeviceIdentityService& identity() const { return identity_; }

 private:
  struct PendingDial {
    std::string expectedPublicKey;
    Completer<ConnectionPtr> incoming;  // a connection of the peer that authenticated while the dial ran
    Completer<ConnectionPtr> result;    // the dial's outcome: the attempt or `incoming`, whichever came first
  };

  boost::asio::awaitable<ConnectionPtr> openPeerConnection(std::string instanceId,
                                                           std::shared_ptr<PendingDial> dial,
                                                           std::string address, std::string expectedPublicKey,
                                                           int port, int protocolVersion);
  void attachConnection(const ConnectionPtr& connection);
  void registerConnection(const ConnectionPtr& connection);
  void removeConnection(const ConnectionPtr& connection);
  boost::asio::awaitable<void> readLoop(ConnectionPtr connection);
  // Starts the connection's writer unless it runs already.
  void startWriting(const ConnectionPtr& connection);
  boost::asio::awaitable<void> writeLoop(ConnectionPtr connection);
  // Checks `read` on a worker, then acts on the connection's messages that are ready.
  void checkOffLoop(const ConnectionPtr& connection, std::shared_ptr<PeerReadAhead> read);
  // Acts on the connection's read messages in order, up to the first one still being checked.
  void actOnReadyMessages(const ConnectionPtr& connection);
  void actOnMessage(const ConnectionPtr& connection, PeerReadAhead& read);
  void handlePeerHello(const ConnectionPtr& connection, const CheckedPeerMessage& checked, bool isHello);
  boost::asio::awaitable<bool> waitForAuthenticatedPeer(ConnectionPtr connection,
                                                        std::string expectedPublicKey);
  // Waits until something happens to the peer (see peerNews_) or `timeout` passes; false on the time-out.
  // Never throws for a failed wait: the caller looks again either way.
  boost::asio::awaitable<bool> waitForPeerNews(std::string instanceId, Duration timeout);
  void notePeerNews(const std::string& instanceId);
  // The peer's open connection, waiting up to `timeout` for one to appear; none after that.
  boost::asio::awaitable<ConnectionPtr> openConnectionWithin(std::string instanceId, Duration timeout);
  void failPeerWaits(const std::string& instanceId);
  bool matchesRecordedKeys(const PeerConnection& connection) const;
  void closeSocket(const std::shared_ptr<PeerSocket>& socket, std::uint16_t code, std::string reason);
  void emitUnavailable(const std::string& taskId, const std::string& reason, const std::string& message = {});
  DateTime now() const { return toDateTime(clock_.systemNow()); }

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  DeviceIdentityService identity_;
  PeerConnectionHost& host_;
  std::vector<ConnectionPtr> connections_;
  std::map<std::string, std::vector<ConnectionPtr>> connectionsByPeer_;
  std::map<std::string, std::shared_ptr<PendingDial>> pendingDials_;
  // Per peer with waiters: completed when a hello of the peer is authenticated, a connection of it is
  // registered or its record changes; failed when one of its connections is removed or the runtime stops.
  // Each completion ends the entry; the waiters look at the connections again.
  struct PeerNews {
    Completer<void> completer;
    std::uint64_t serial = 0;
    std::size_t waiters = 0;
  };
  std::map<std::string, PeerNews> peerNews_;
  std::uint64_t nextNewsSerial_ = 1;
  NonceRegistry nonces_;
  ConnectionAdmission waiting_{kWaitingLimits};
  InboundManifestSessions manifests_;
  std::uint64_t nextConnectionId_ = 1;
  std::size_t backgroundDials_ = 0;
  // Coroutines hold this weakly and stop once the set is gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace marrobel::peer
