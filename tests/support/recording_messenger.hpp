/*
 * Stands in for a messenger in tests by turning each send call into a JSON message and appending
 * it to one list instead of using a network. A test first sets the public fields that steer the
 * answers, then runs the code under test, then reads the list directly or through the type
 * filters. Lookups about peers are answered from plain maps and sets that the sends do not
 * consult. Incoming traffic takes a separate path, from an emitted event through the broadcast to
 * its subscribers. The class takes no lock around this state.
 */
#pragma once

// A recording stand-in for the signaling client's send operations, for the tests of every area that sends
// through PeerMessenger.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_task.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/utils/async.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::testing {

using namespace marrobel::peer;

// A PeerMessenger that sends nothing: it records each call as its wire message (type and members, as the
// peer would receive it) with the peer it was meant for, and answers every awaited send with `result`.
// Events that a test emits reach the subscribers of messages() on the given executor (by default one of its
// own, for tests that read no events).
class RecordingMessenger final : public PeerMessenger {
 public:
  // The peer identifier is kept exactly as the caller passed it. It is not checked against
  // `addresses` or `openConnections`, so a send to an unknown peer is recorded like any other.
  struct Sent {
    std::string peer;
    boost::json::object message;
  };

  // Nothing in this class runs `ownLoop_`, so handlers queued on it stay queued. A test that reads
  // events passes the executor of a loop it runs itself.
  RecordingMessenger() : events_(ownLoop_.get_executor()) {}
  explicit RecordingMessenger(boost::asio::any_io_executor executor) : events_(std::move(executor)) {}

  // Returns a reference to a member, so the messenger has to outlive its use.
  Broadcast<PeerEvent>& messages() override { return events_; }
  std::optional<std::string> peerAddress(const std::string& instanceId) const override {
    auto found = addresses.find(instanceId);
    // An unknown peer gives nullopt rather than an empty string, and the lookup adds no entry to
    // the map.
    if (found == addresses.end()) return std::nullopt;
    return found->second;
  }
  // The address of a peer in `openConnections` only.
  std::optional<std::string> authenticatedPeerAddress(const std::string& instanceId) const override {
    // Both tables have to agree: a peer listed in `openConnections` but missing from `addresses`
    // still gives nullopt here, although hasOpenConnectionFor returns true for it.
    if (!openConnections.contains(instanceId)) return std::nullopt;
    return peerAddress(instanceId);
  }
  bool hasOpenConnectionFor(const std::string& instanceId) const override {
    return openConnections.contains(instanceId);
  }
  // A peer in `openConnections` has been connected since the clock's start.
  std::optional<SteadyTime> openConnectionSince(const std::string& instanceId) const override {
    if (!openConnections.contains(instanceId)) return std::nullopt;
    return SteadyTime{};
  }
  std::optional<int> httpPort() const override { return port; }
  bool isAdvertised(const std::string& instanceId) const override { return advertised.contains(instanceId); }
  BackgroundHttpHandlerId addBackgroundHttpHandler(BackgroundHttpRequestHandler handler) override {
    // The handler is stored under the current id and the counter moves on afterwards, so the first
    // two calls return 1 and 2. Ids are not reused after a removal, so an old id cannot remove a
    // later handler. This class never calls the handlers; a test reaches them through the public
    // vector.
    backgroundHttpHandlers.emplace_back(nextHandlerId, std::move(handler));
    return nextHandlerId++;
  }
  void removeBackgroundHttpHandler(BackgroundHttpHandlerId id) override {
    // An id that is not registered, or was already removed, leaves the list unchanged.
    std::erase_if(backgroundHttpHandlers, [id](const auto& entry) { return entry.first == id; });
  }

  // Delivers the event to the subscribers of messages(), as a received message would be.
  void emit(PeerEvent event) { events_.add(std::move(event)); }

  // As with the other awaitable sends, the body starts only when the coroutine is awaited or
  // spawned. Calling it and dropping the awaitable records nothing, and messages are listed in the
  // order the bodies ran. Parameters are taken by value so that they live in the coroutine frame
  // until then.
  boost::asio::awaitable<bool> requestTransfer(TransferTask task) override {
    record(task.destinationInstanceId,
           boost::json::object{{"type", "transfer_offer"}, {"taskId", task.taskId}});
    co_return result;
  }
  void respondToTransfer(TransferAnswer answer) override {
    record(answer.peer, PeerProtocol::transferResponse(answer.taskId, answer.accepted, answer.reason,
                                                       answer.plan, answer.directTcp, answer.backgroundHttp,
                                                       answer.backgroundHttpRequested));
  }
  void sendReceiverPlanUpdate(const ReceiverTransferPlan& plan, const std::string& peer,
                              const std::string& taskId) override {
    // The plan is serialized at the time of the call, so later changes to the caller's plan do not
    // alter the recorded message.
    record(peer, boost::json::object{
                     {"type", "transfer_plan_update"}, {"taskId", taskId}, {"plan", plan.toJson()}});
  }
  boost::asio::awaitable<bool> requestReceiverPlan(std::string peer, std::string taskId,
                                                   std::int64_t rangeStart) override {
    record(peer, PeerProtocol::transferPlanRequest(taskId, rangeStart));
    // `result` is read when the body runs, so a test can still change it between making the call
    // and awaiting it.
    co_return result;
  }
  void sendTaskControl(const std::string& action, const std::string& peer,
                       const std::string& taskId) override {
    record(peer, PeerProtocol::taskControl(taskId, action));
  }
  boost::asio::awaitable<void> sendTransferControl(boost::json::object control, std::string peer,
                                                   std::string taskId) override {
    record(peer, PeerProtocol::transferControl(taskId, control));
    co_return;
  }
  // Not a coroutine, unlike sendTransferControl: the message is in `sent` as soon as this returns.
  // It is recorded even when the answer is false.
  bool trySendTransferControl(const boost::json::object& control, const std::string& peer,
                              const std::string& taskId) override {
    record(peer, PeerProtocol::transferControl(taskId, control));
    return result;
  }
  void sendSignal(const boost::json::object& signal, const std::string& peer,
                  const std::string& taskId) override {
    record(peer, PeerProtocol::signal(taskId, signal));
  }
  void requestFileSignatures(const boost::json::array& items, const std::string& kind,
                             std::int64_t progressOffset, std::int64_t progressTotal,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId) override {
    record(peer,
           PeerProtocol::signatureRequest(taskId, requestId, kind, items, progressOffset, progressTotal));
  }
  void respondFileSignatures(const boost::json::array& items, const std::string& kind,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId) override {
    record(peer, PeerProtocol::signatureResponse(taskId, requestId, kind, items));
  }
  boost::asio::awaitable<bool> sendBackgroundHttpOffer(boost::json::object offer, std::string peer,
                                                       std::string taskId) override {
    record(peer, PeerProtocol::backgroundHttpOffer(taskId, offer));
    co_return result;
  }
  boost::asio::awaitable<bool> sendBackgroundHttpReceipt(
      std::string manifestDigest, std::string peer, std::string taskId,
      std::optional<KnownEndpoint> = std::nullopt) override {
    // The optional endpoint is not part of the record, so a test cannot see from `sent` which one
    // was passed.
    record(peer, PeerProtocol::backgroundHttpReceipt(taskId, manifestDigest));
    co_return result;
  }
  boost::asio::awaitable<bool> requestBackgroundHttpRetry(std::optional<KnownEndpoint>,
                                                          std::string manifestDigest, std::string peer,
                                                          std::string taskId) override {
    record(peer, PeerProtocol::backgroundHttpRetry(taskId, manifestDigest));
    co_return result;
  }
  boost::asio::awaitable<void> acknowledgeBackgroundHttpReceipt(std::string peer,
                                                                std::string taskId) override {
    record(peer, PeerProtocol::backgroundHttpReceiptAck(taskId));
    co_return;
  }
  boost::asio::awaitable<bool> grantTrust(boost::json::array folders, std::string peer) override {
    // Thrown before recording, so a failed grant leaves no entry in `sent`. The exception surfaces
    // at the await and repeats on each grant until the test clears the field.
    if (grantFailure) std::rethrow_exception(grantFailure);
    record(peer, PeerProtocol::trustGranted("", "", "", folders));
    co_return result;
  }
  boost::asio::awaitable<bool> revokeTrust(std::string peer) override {
    record(peer, PeerProtocol::trustRevoked(""));
    co_return result;
  }
  boost::asio::awaitable<bool> requestTrustPairing(std::string peer) override {
    record(peer, PeerProtocol::trustPairingRequested());
    co_return result;
  }
  boost::asio::awaitable<bool> rejectTrustPairing(std::string peer) override {
    record(peer, PeerProtocol::trustPairingRejected());
    co_return result;
  }
  boost::asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer) override {
    record(peer, PeerProtocol::trustStateAck(operation));
    co_return result;
  }

  // The types sent, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    // Both at() and as_string() throw on a mismatch, so this relies on every recorded message
    // having a string member "type".
    for (const auto& entry : sent) out.emplace_back(entry.message.at("type").as_string());
    return out;
  }

  // The sent messages of one type, in order.
  std::vector<Sent> sentOf(const std::string& type) const {
    // Returns copies, which stay valid while `sent` grows. After two "transfer_offer" messages and
    // one "transfer_plan_update", asking for "transfer_offer" gives two entries, while types()
    // gives three.
    std::vector<Sent> out;
    for (const auto& entry : sent) {
      if (entry.message.at("type").as_string() == type) out.push_back(entry);
    }
    return out;
  }

  // Answers only the sends that return a bool; false does not keep a message out of `sent`.
  bool result = true;
  // Raised by grantTrust instead of sending, when set.
  std::exception_ptr grantFailure;
  // Grows for the life of the messenger unless the test clears it.
  std::vector<Sent> sent;
  std::map<std::string, std::string> addresses;  // peer instance identifier to its address
  std::set<std::string> openConnections;         // peers with an authenticated open connection
  std::optional<int> port = 8787;
  std::set<std::string> advertised;  // peers among the published receivers
  std::vector<std::pair<BackgroundHttpHandlerId, BackgroundHttpRequestHandler>> backgroundHttpHandlers;
  BackgroundHttpHandlerId nextHandlerId = 1;

 private:
  // Must stay declared before `events_`: members are initialized in declaration order, and the
  // default constructor takes the executor of this loop.
  boost::asio::io_context ownLoop_;
  Broadcast<PeerEvent> events_;

  void record(const std::string& peer, boost::json::object message) {
    // Appending can reallocate the vector, so a reference to an earlier entry of `sent` must not
    // be held across another send.
    sent.push_back({peer, std::move(message)});
  }
};

}  // namespace marrobel::testing
