#pragma once

// A messenger for tests of the transfer pipelines: every send is recorded as the message a peer would get.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/peer/peer_protocol.hpp"

namespace marrobel::testing {

// A PeerMessenger that sends nothing: it records each call as its wire message (type and members, as the
// peer would receive it) with the peer it was meant for, and answers every awaited send with `result`.
class RecordingMessenger final : public peer::PeerMessenger {
 public:
  using Protocol = ::marrobel::peer::PeerProtocol;
  using KnownEndpoint = ::marrobel::peer::KnownEndpoint;

  struct Sent {
    std::string peer;
    boost::json::object message;
  };

  boost::asio::awaitable<bool> requestTransfer(models::TransferTask task) override {
    record(task.destinationInstanceId,
           boost::json::object{{"type", "transfer_offer"}, {"taskId", task.taskId}});
    co_return result;
  }
  void respondToTransfer(peer::TransferAnswer answer) override {
    record(answer.peer, Protocol::transferResponse(answer.taskId, answer.accepted, answer.reason, answer.plan,
                                                   answer.directTcp, answer.backgroundHttp,
                                                   answer.backgroundHttpRequested));
  }
  void sendReceiverPlanUpdate(const models::ReceiverTransferPlan&, const std::string& peer,
                              const std::string& taskId) override {
    record(peer, boost::json::object{{"type", "transfer_plan_update"}, {"taskId", taskId}});
  }
  boost::asio::awaitable<bool> requestReceiverPlan(std::string peer, std::string taskId,
                                                   std::int64_t rangeStart) override {
    record(peer, Protocol::transferPlanRequest(taskId, rangeStart));
    co_return result;
  }
  void sendTaskControl(const std::string& action, const std::string& peer,
                       const std::string& taskId) override {
    record(peer, Protocol::taskControl(taskId, action));
  }
  boost::asio::awaitable<void> sendTransferControl(boost::json::object control, std::string peer,
                                                   std::string taskId) override {
    record(peer, Protocol::transferControl(taskId, control));
    co_return;
  }
  bool trySendTransferControl(const boost::json::object& control, const std::string& peer,
                              const std::string& taskId) override {
    record(peer, Protocol::transferControl(taskId, control));
    return result;
  }
  void sendSignal(const boost::json::object& signal, const std::string& peer,
                  const std::string& taskId) override {
    record(peer, Protocol::signal(taskId, signal));
  }
  void requestFileSignatures(const boost::json::array& items, const std::string& kind,
                             std::int64_t progressOffset, std::int64_t progressTotal,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId) override {
    record(peer, Protocol::signatureRequest(taskId, requestId, kind, items, progressOffset, progressTotal));
  }
  void respondFileSignatures(const boost::json::array& items, const std::string& kind,
                             const std::string& requestId, const std::string& peer,
                             const std::string& taskId) override {
    record(peer, Protocol::signatureResponse(taskId, requestId, kind, items));
  }
  boost::asio::awaitable<bool> sendBackgroundHttpOffer(boost::json::object offer, std::string peer,
                                                       std::string taskId) override {
    record(peer, Protocol::backgroundHttpOffer(taskId, offer));
    co_return result;
  }
  boost::asio::awaitable<bool> sendBackgroundHttpReceipt(
      std::string manifestDigest, std::string peer, std::string taskId,
      std::optional<KnownEndpoint> = std::nullopt) override {
    record(peer, Protocol::backgroundHttpReceipt(taskId, manifestDigest));
    co_return result;
  }
  boost::asio::awaitable<bool> requestBackgroundHttpRetry(std::optional<KnownEndpoint>,
                                                          std::string manifestDigest, std::string peer,
                                                          std::string taskId) override {
    record(peer, Protocol::backgroundHttpRetry(taskId, manifestDigest));
    co_return result;
  }
  boost::asio::awaitable<void> acknowledgeBackgroundHttpReceipt(std::string peer,
                                                                std::string taskId) override {
    record(peer, Protocol::backgroundHttpReceiptAck(taskId));
    co_return;
  }
  boost::asio::awaitable<bool> grantTrust(boost::json::array folders, std::string peer) override {
    record(peer, Protocol::trustGranted("", "", "", folders));
    co_return result;
  }
  boost::asio::awaitable<bool> revokeTrust(std::string peer) override {
    record(peer, Protocol::trustRevoked(""));
    co_return result;
  }
  boost::asio::awaitable<bool> requestTrustPairing(std::string peer) override {
    record(peer, Protocol::trustPairingRequested());
    co_return result;
  }
  boost::asio::awaitable<bool> rejectTrustPairing(std::string peer) override {
    record(peer, Protocol::trustPairingRejected());
    co_return result;
  }
  boost::asio::awaitable<bool> acknowledgeTrustState(std::string operation, std::string peer) override {
    record(peer, Protocol::trustStateAck(operation));
    co_return result;
  }

  // The types sent, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& entry : sent) out.emplace_back(entry.message.at("type").as_string());
    return out;
  }

  bool result = true;
  std::vector<Sent> sent;

 private:
  void record(const std::string& peer, boost::json::object message) {
    sent.push_back({peer, std::move(message)});
  }
};

}  // namespace marrobel::testing
