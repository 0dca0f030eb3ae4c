#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/services/peer/peer_event.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/utils/async.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::models {
struct ReceiverTransferPlan;
struct TransferTask;
}  // namespace marrobel::models

namespace marrobel::signaling {
class LocalHttpRequest;
}  // namespace marrobel::signaling

namespace marrobel::peer {

// Answers one request under "/background-lan/v1/" of the local HTTP server: true when it answered (and
// closed the response), false when the request is not its own.
using BackgroundHttpRequestHandler =
    std::function<boost::asio::awaitable<bool>(std::shared_ptr<signaling::LocalHttpRequest> request)>;
using BackgroundHttpHandlerId = std::uint64_t;

// The receiver's answer to an offer, as a transfer_response carries it.
struct TransferAnswer {
  std::string peer;
  std::string taskId;
  bool accepted = false;
  std::optional<std::string> reason;
  boost::json::value plan = nullptr;  // the receiver's plan (ReceiverTransferPlan::toJson), or null
  std::optional<boost::json::object> directTcp;
  std::optional<boost::json::object> backgroundHttp;
  bool backgroundHttpRequested = false;
};

// The send operations the transfer pipelines use, the peer events they read and what they ask of the
// connections, and nothing else of the signaling client. Send results mean only
// "queued on an authenticated connection", never "delivered". "Routed" sends report an unreachable peer as
// an "error" event with the task id and "target_unavailable"; the others return false.
class PeerMessenger {
 public:
  virtual ~PeerMessenger() = default;

  // Every received peer message and every outcome of an own send, as typed events.
  virtual Broadcast<PeerEvent>& messages() = 0;
  // The peer's address: that of its authenticated open connection, else of its peer record, else none.
  virtual std::optional<std::string> peerAddress(const std::string& instanceId) const = 0;
  // The remote address of the peer's authenticated open connection whose keys are the ones recorded for it;
  // none otherwise (never a discovery record, which nobody authenticates). File data goes only here.
  virtual std::optional<std::string> authenticatedPeerAddress(const std::string& instanceId) const = 0;
  // An authenticated open connection whose keys are the ones recorded for the peer.
  virtual bool hasOpenConnectionFor(const std::string& instanceId) const = 0;
  // Since when the peer has been reachable without a break: the moment the oldest of those connections
  // authenticated; none without one. A connection made after some moment means the earlier ones all ended
  // (the peer restarted or lost its network) since then.
  virtual std::optional<SteadyTime> openConnectionSince(const std::string& instanceId) const = 0;
  // The bound port of the local HTTP server; none while no server runs.
  virtual std::optional<int> httpPort() const = 0;
  // Whether the published receivers (discovery) hold one with this instance identifier.
  virtual bool isAdvertised(const std::string& instanceId) const = 0;
  // Background-HTTP request handlers of the local server, asked in registration order; the first that
  // answers wins.
  virtual BackgroundHttpHandlerId addBackgroundHttpHandler(BackgroundHttpRequestHandler handler) = 0;
  virtual void removeBackgroundHttpHandler(BackgroundHttpHandlerId id) = 0;

  // The offer of a task and its manifest pages; false (with a "transfer_unavailable" event) when the
  // receiver cannot be reached or the manifest cannot be offered.
  virtual boost::asio::awaitable<bool> requestTransfer(TransferTask task) = 0;
  // Routed.
  virtual void respondToTransfer(TransferAnswer answer) = 0;
  // Routed.
  virtual void sendReceiverPlanUpdate(const ReceiverTransferPlan& plan, const std::string& peer,
                                      const std::string& taskId) = 0;
  virtual boost::asio::awaitable<bool> requestReceiverPlan(std::string peer, std::string taskId,
                                                           std::int64_t rangeStart) = 0;
  // Routed.
  virtual void sendTaskControl(const std::string& action, const std::string& peer,
                               const std::string& taskId) = 0;
  // Routed, awaited.
  virtual boost::asio::awaitable<void> sendTransferControl(boost::json::object control, std::string peer,
                                                           std::string taskId) = 0;
  // Only on a ready connection, without waiting; false when there is none.
  virtual bool trySendTransferControl(const boost::json::object& control, const std::string& peer,
                                      const std::string& taskId) = 0;
  // Routed.
  virtual void sendSignal(const boost::json::object& signal, const std::string& peer,
                          const std::string& taskId) = 0;
  // Routed.
  virtual void requestFileSignatures(const boost::json::array& items, const std::string& kind,
                                     std::int64_t progressOffset, std::int64_t progressTotal,
                                     const std::string& requestId, const std::string& peer,
                                     const std::string& taskId) = 0;
  // Routed.
  virtual void respondFileSignatures(const boost::json::array& items, const std::string& kind,
                                     const std::string& requestId, const std::string& peer,
                                     const std::string& taskId) = 0;
  virtual boost::asio::awaitable<bool> sendBackgroundHttpOffer(boost::json::object offer, std::string peer,
                                                               std::string taskId) = 0;
  virtual boost::asio::awaitable<bool> sendBackgroundHttpReceipt(
      std::string manifestDigest, std::string peer, std::string taskId,
      std::optional<KnownEndpoint> knownEndpoint = std::nullopt) = 0;
  virtual boost::asio::awaitable<bool> requestBackgroundHttpRetry(std::optional<KnownEndpoint> knownEndpoint,
                                                                  std::string manifestDigest,
                                                                  std::string peer, std::string taskId) = 0;
  // Routed, awaited.
  virtual boost::asio::awaitable<void> acknowledgeBackgroundHttpReceipt(std::string peer,
                                                                        std::string taskId) = 0;
  virtual boost::asio::awaitable<bool> grantTrust(boost::json::array folders, std::string peer) = 0;
  virtual boost::asio::awaitable<bool> revokeTrust(std::string peer) = 0;
  virtual boost::asio::awaitable<bool> requestTrustPairing(std::string peer) = 0;
  virtual boost::asio::awaitable<bool> rejectTrustPairing(std::string peer) = 0;
  virtual boost::asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer) = 0;
};

}  // namespace marrobel::peer
