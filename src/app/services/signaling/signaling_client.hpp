#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/receiver_instance.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/peer/peer_connection_set.hpp"
#include "app/services/peer/peer_event_queue.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/signaling/discovery_send_log.hpp"
#include "app/services/signaling/local_subnets.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/time.hpp"

#include "app/services/signaling/imports.hpp"

namespace marrobel::peer {
class PeerSocket;
}  // namespace marrobel::peer

namespace marrobel::models {
struct ReceiverTransferPlan;
struct TransferTask;
}  // namespace marrobel::models

namespace marrobel::signaling {

class DiscoverySocket;
class LocalHttpRequest;
class LocalHttpServer;

// Declared in this order: screens switch on the position.
enum class SignalingStatus { connecting, online, offline };

// Where the network runtime binds and where discovery broadcasts. The defaults are the product's; tests bind
// loopback ports and point the broadcast at a socket of their own.
struct SignalingNetworkOptions {
  std::string bindAddress = "0.0.0.0";
  std::uint16_t httpPort = 8787;
  std::uint16_t discoveryPort = 8788;
  std::string broadcastAddress = "255.255.255.255";
  std::uint16_t broadcastPort = 8788;
  // Each broadcast also goes to the directed broadcast address of every interface that is up, so peers meet
  // on a network without a default route, where the limited broadcast has no route. Tests on loopback turn
  // it off: it would reach the real network.
  bool interfaceBroadcasts = true;
};

// What discovery has done so far, for tests to wait on instead of sleeping. Counts only go up.
struct DiscoveryStats {
  // Datagrams read from the discovery socket and handled (remembered, answered or dropped).
  std::uint64_t datagramsHandled = 0;
  // Discover broadcasts started (each goes to the broadcast address and, when enabled, every interface's).
  std::uint64_t broadcasts = 0;
  // Datagrams of any kind handed to the network, and sends that failed.
  std::uint64_t datagramsSent = 0;
  std::uint64_t sendFailures = 0;
  // Dials that discovery started itself (prewarming, probes of silent peers).
  std::uint64_t dialsStarted = 0;
  // Discovers left unanswered: keys that do not pass, a source outside the local subnets, or one source
  // asking too often.
  std::uint64_t discoversUnanswered = 0;
  // Dials discovery would have started but did not: an address outside the local subnets, or too many dials
  // at once.
  std::uint64_t dialsWithheld = 0;
};

// The device's one front to the local network: the local HTTP server, the discovery socket with its timers,
// the peer table and the published receivers, and the message stream. Runs on the core loop only.
class SignalingClient final : public PeerMessenger {
 public:
  static constexpr int protocolVersion = 1;
  static constexpr std::size_t maxPeers = 512;
  // Discovery answers one source at most this often (per second), and dials at most this many peers at once.
  static constexpr int maxRepliesPerSecond = 4;
  static constexpr std::size_t maxDiscoveryDials = 4;

  SignalingClient(boost::asio::any_io_executor executor, Clock& clock, std::string deviceName,
                  DeviceIdentityService identity, std::string instanceId,
                  SignalingNetworkOptions network = {});
  ~SignalingClient() override;
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  const std::string& instanceId() const { return instanceId_; }
  const std::string& deviceKey() const { return deviceKey_; }
  const std::string& deviceName() const { return deviceName_; }
  const DeviceIdentityService& identity() const { return identity_; }
  SignalingStatus status() const { return status_; }
  // The text of the last failed start; cleared when a start begins.
  const std::optional<std::string>& lastError() const { return lastError_; }
  // The published receivers, sorted by name, then instance identifier.
  const std::vector<ReceiverInstance>& receivers() const { return receivers_; }
  // The bound HTTP port; none while no server runs.
  std::optional<int> httpPort() const override { return httpPort_; }
  // The bound discovery port; none while no socket is bound.
  std::optional<int> discoveryPort() const;
  const DiscoveryStats& discoveryStats() const { return discoveryStats_; }
  // When the runtime last came online.
  const std::optional<DateTime>& onlineSince() const { return onlineSince_; }
  bool isDisposed() const { return disposed_; }

  // Starts the runtime, or re-announces when already online. Never throws for a failed start: the client
  // stays offline with lastError set and a restart armed.
  boost::asio::awaitable<void> connect();
  // Stores the name, notifies listeners and broadcasts a discover datagram so peers see the new name.
  boost::asio::awaitable<void> updateConfiguration(std::string deviceName);
  // Stops and restarts the runtime; one refresh at a time.
  boost::asio::awaitable<void> refreshForNetworkChange();
  // Stops everything for good; nothing is notified afterwards.
  void dispose();

  // Sends one discover datagram to the given address and port, else to the broadcast address. Does nothing
  // unless online.
  void requestReceivers(std::optional<std::string> address = std::nullopt,
                        std::optional<int> port = std::nullopt);

  // The peer's address: that of its authenticated open connection, else of its peer record, else none.
  std::optional<std::string> peerAddress(const std::string& instanceId) const override;
  std::optional<std::string> authenticatedPeerAddress(const std::string& instanceId) const override;
  // "address:port" of the peer's authenticated open connection, else of its peer record, else none.
  std::optional<std::string> peerEndpoint(const std::string& instanceId) const;
  std::optional<std::string> peerPlatform(const std::string& instanceId) const;
  // Against the keys the peer's newest authenticated connection proved; only without one, its peer record.
  bool peerMatchesIdentity(const std::string& instanceId, const std::string& deviceKey,
                           const std::string& identityPublicKey) const;
  // An authenticated open connection whose keys are the ones recorded for the peer.
  bool hasOpenConnectionFor(const std::string& instanceId) const override;
  std::optional<SteadyTime> openConnectionSince(const std::string& instanceId) const override;
  bool isAdvertised(const std::string& instanceId) const override;

  // ---- PeerMessenger: the send operations, on the connections of the current runtime.
  boost::asio::awaitable<bool> requestTransfer(TransferTask task) override;
  void respondToTransfer(TransferAnswer answer) override;
  void sendReceiverPlanUpdate(const ReceiverTransferPlan& plan, const std::string& peer,
                              const std::string& taskId) override;
  boost::asio::awaitable<bool> requestReceiverPlan(std::string peer, std::string taskId,
                                                   std::int64_t rangeStart) override;
  void sendTaskControl(const std::string& action, const std::string& peer,
                       const std::string& taskId) override;
  boost::asio::awaitable<void> sendTransferControl(boost::json::object control, std::string peer,
                                                   std::string taskId) override;
  bool trySendTransferControl(const boost::json::object& control, const std::string& peer,
                              const std::string& taskId) override;
  void sendSignal(const boost::json::object& signal, const std::string& peer,
                  const std::string& taskId) override;
  void requestFileSignatures(const boost::json::array& items, const std::string& kind,
                             std::int64_t progressOffset, std::int64_t progressTotal,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId) override;
  void respondFileSignatures(const boost::json::array& items, const std::string& kind,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId) override;
  boost::asio::awaitable<bool> sendBackgroundHttpOffer(boost::json::object offer, std::string peer,
                                                       std::string taskId) override;
  boost::asio::awaitable<bool> sendBackgroundHttpReceipt(
      std::string manifestDigest, std::string peer, std::string taskId,
      std::optional<KnownEndpoint> knownEndpoint = std::nullopt) override;
  boost::asio::awaitable<bool> requestBackgroundHttpRetry(std::optional<KnownEndpoint> knownEndpoint,
                                                          std::string manifestDigest, std::string peer,
                                                          std::string taskId) override;
  boost::asio::awaitable<void> acknowledgeBackgroundHttpReceipt(std::string peer,
                                                                std::string taskId) override;
  boost::asio::awaitable<bool> grantTrust(boost::json::array folders, std::string peer) override;
  boost::asio::awaitable<bool> revokeTrust(std::string peer) override;
  boost::asio::awaitable<bool> requestTrustPairing(std::string peer) override;
  boost::asio::awaitable<bool> rejectTrustPairing(std::string peer) override;
  boost::asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer) override;

  // Handlers are asked in registration order; the first that answers wins.
  BackgroundHttpHandlerId addBackgroundHttpHandler(BackgroundHttpRequestHandler handler) override;
  void removeBackgroundHttpHandler(BackgroundHttpHandlerId id) override;

  // The announcement map of discovery and of the connection handshake.
  boost::json::object identityPayload(const std::string& type, int version) const;

  Broadcast<PeerEvent>& messages() override { return messages_; }
  // Every peer whose signed hello was accepted, as that hello described it: the name and keys here are
  // proved, unlike those of discovery datagrams (for the trusted-device store's last-seen names).
  Broadcast<ReceiverInstance>& authenticatedPeers() { return authenticatedPeers_; }
  ChangeNotifier& changes() { return changes_; }
  // Tells whether a verified sender (instance identifier, device key, identity public key) may deliver to
  // this device without a prompt; unfinished offers of such senders are not turned away for room that
  // other senders hold.
  using TrustedSenderCheck = std::function<bool(const std::string& instanceId, const std::string& deviceKey,
                                                const std::string& identityPublicKey)>;
  void setTrustedSenderCheck(TrustedSenderCheck check) { trustedSenderCheck_ = std::move(check); }

 private:
  friend class SignalingClientTestAccess;

  // What the connections reach of this client.
  class ConnectionHost final : public PeerConnectionHost {
   public:
    explicit ConnectionHost(SignalingClient& client) : client_(client) {}
    bool isDisposed() const override;
    std::uint64_t runtimeGeneration() const override;
    bool isOnline() const override;
    const std::string& instanceId() const override;
    const std::string& deviceName() const override;
    boost::json::object identityPayload(const std::string& type, int version) const override;
    std::optional<PeerRecordView> peerRecord(const std::string& instanceId) const override;
    void requestReceivers() override;
    void markPeerSeen(const std::string& instanceId) override;
    void rememberPeerFromHello(const PeerHelloAnnouncement& hello) override;
    void cancelPrewarm(const std::string& instanceId) override;
    void lastConnectionRemoved(const std::string& instanceId) override;
    void emit(PeerEvent event) override;
    bool isTrustedSender(const PeerSenderView& sender) const override;

   private:
    SignalingClient& client_;
  };

  struct PeerRecord {
    ReceiverInstance receiver;
    std::string address;
    int webSocketPort = 0;
    std::optional<int> discoveryPort;
    int protocolVersion = 1;
    SteadyTime lastSeen;
    std::optional<SteadyTime> probeDeadline;
    bool probeRepeated = false;

    void markSeen(SteadyTime now) {
      lastSeen = now;
      probeDeadline.reset();
      probeRepeated = false;
    }
  };

  struct RememberedPeer {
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
    std::optional<int> discoveryPort;
  };

  // Runtime life cycle (signaling_client.cpp).
  void setStatus(SignalingStatus status);
  void scheduleRestart();
  boost::asio::awaitable<void> restart();
  // The part of a stop that happens at once; gives the sockets still to be closed.
  std::vector<std::shared_ptr<PeerSocket>> stopRuntimeNow();
  boost::asio::awaitable<void> stopRuntime();
  boost::asio::awaitable<void> refreshRuntimeForNetworkChange();
  std::shared_ptr<LocalHttpServer> bindHttpServer();
  std::shared_ptr<DiscoverySocket> bindDiscoverySocket();
  static std::string describeStartupError(std::exception_ptr error);

  // Local server (signaling_client_server.cpp).
  boost::asio::awaitable<void> handleHttpRequest(std::shared_ptr<LocalHttpRequest> request,
                                                 std::uint64_t generation);

  // Discovery and peer table (signaling_client_discovery.cpp).
  void sendDiscover(const std::string& address, int port);
  void broadcastDiscover(int port);
  // Sends one datagram on the discovery socket; counts and logs the result.
  bool sendDatagram(const std::string& text, const std::string& address, int port);
  void dialForDiscovery(const std::string& instanceId);
  // Whether the address lies in a subnet of a local interface (read afresh every few seconds).
  bool isLocalAddress(const std::string& address);
  // Counts a reply to `address`; false when the source has had its share for now.
  bool takeReplyTurn(const std::string& address);
  void scheduleDiscoveryBurst();
  void startDiscoveryTick();
  boost::asio::awaitable<void> receiveDiscovery(std::shared_ptr<DiscoverySocket> socket,
                                                std::uint64_t generation);
  void handleDatagram(const std::string& data, const std::string& address, int port);
  void rememberDiscoveredPeer(const boost::json::object& message, const std::string& address, int port);
  // Gives the receiver as remembered (also when a full table dropped it).
  ReceiverInstance rememberPeer(RememberedPeer peer);
  void refreshDiscoveredPeers();
  void publishReceivers();
  bool canPrewarmPeer(const std::string& instanceId) const;
  void prewarmTrustedPairingConnection(const std::string& instanceId);
  PeerRecord* findPeer(const std::string& instanceId);
  const PeerRecord* findPeer(const std::string& instanceId) const;
  bool makeRoomForPeer(SteadyTime now);

  // The connections as discovery sees them (signaling_client_connections.cpp).
  bool hasAuthenticatedOpenConnection(const std::string& instanceId) const;
  bool hasOpenConnection(const std::string& instanceId) const;
  bool hasPendingDial(const std::string& instanceId) const;
  std::optional<std::string> expectedPublicKeyFor(const std::string& instanceId) const;
  // Dials the peer at the endpoint of its record as it stands now (see dialForDiscovery).
  void connectToPeer(const PeerRecord& record);

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  SignalingNetworkOptions network_;
  std::string deviceName_;
  DeviceIdentityService identity_;
  std::string instanceId_;
  std::string deviceKey_;
  // The platform this device announces in its discovery and hello messages.
  std::string platform_ = "Linux";

  std::shared_ptr<LocalHttpServer> server_;
  std::optional<int> httpPort_;
  std::shared_ptr<DiscoverySocket> discoverySocket_;
  DiscoveryStats discoveryStats_;
  DiscoverySendLog sendLog_;
  TimerHandle discoveryTimer_;
  std::vector<TimerHandle> burstTimers_;
  TimerHandle restartTimer_;
  std::map<std::string, TimerHandle> prewarmTimers_;
  // The network refresh in progress, which later requests join.
  std::optional<Completer<void>> networkRefresh_;
  std::uint64_t networkRefreshId_ = 0;
  std::optional<DateTime> onlineSince_;
  bool starting_ = false;
  bool disposed_ = false;
  int restartAttempts_ = 0;
  std::uint64_t runtimeGeneration_ = 0;
  SignalingStatus status_ = SignalingStatus::offline;
  std::optional<std::string> lastError_;
  std::vector<ReceiverInstance> receivers_;
  // Insertion-ordered; a new announcement replaces a record in place.
  std::vector<PeerRecord> peers_;

  std::vector<Ipv4Subnet> localSubnets_;
  std::optional<SteadyTime> localSubnetsReadAt_;
  struct ReplyWindow {
    SteadyTime start;
    int replies = 0;
  };
  std::map<std::string, ReplyWindow> replyWindows_;

  TrustedSenderCheck trustedSenderCheck_;
  // Tests only: replaces the dials of prewarming and probes.
  std::function<void(const std::string&)> dialHook_;

  std::vector<std::pair<BackgroundHttpHandlerId, BackgroundHttpRequestHandler>> backgroundHttpHandlers_;
  BackgroundHttpHandlerId nextHandlerId_ = 1;

  Broadcast<PeerEvent> messages_;
  Broadcast<ReceiverInstance> authenticatedPeers_;
  // Between the connections and `messages_`: merges waiting progress reports of a peer.
  PeerEventQueue messageQueue_;
  ChangeNotifier changes_;
  // After every field the connections read; destroyed first, so their sockets go before the rest.
  ConnectionHost connectionHost_{*this};
  PeerConnectionSet connections_;
  // Coroutines that outlive a step hold this weakly and stop once the client is gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace marrobel::signaling
