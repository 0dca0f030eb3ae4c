#pragma once

// The events that received peer messages (and this device's own send outcomes) become, as types. Each
// decoded message carries who sent it and the keys its connection proved; scalars are converted and range
// checked once, when the message is decoded, so that consumers never read JSON numbers themselves. Large
// structured payloads that the models parse (plans, manifest items, signature lists, offers) stay JSON.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/models/transfer_task.hpp"
#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

// Who sent a message: the connection's peer instance identifier and the keys its hello proved (empty for a
// peer without key, and for events this device raises itself).
struct PeerEventOrigin {
  std::string fromClientId;
  std::string deviceKey;
  std::string identityPublicKey;
};

// manifest_received: the receiver holds the whole manifest of an own offer.
struct TransferRequestDelivered : PeerEventOrigin {
  static constexpr std::string_view kType = "transfer_request_delivered";
  std::string taskId;
};

// manifest_rejected, or an own offer that could not be delivered (then without origin).
struct TransferUnavailable : PeerEventOrigin {
  static constexpr std::string_view kType = "transfer_unavailable";
  std::string taskId;
  std::string reason;
  std::string message;  // why an own offer failed, when known
};

// A JSON object that copies share, never changed once made. Every listener of the peer events gets its own
// copy of an event, and a manifest of 100,000 files is tens of megabytes of JSON.
class SharedJsonObject {
 public:
  SharedJsonObject() : object_(empty()) {}
  SharedJsonObject(boost::json::object object)  // NOLINT(google-explicit-constructor): a value as it was
      : object_(std::make_shared<const boost::json::object>(std::move(object))) {}

  const boost::json::object& operator*() const { return *object_; }
  const boost::json::object* operator->() const { return object_.get(); }

 private:
  static const std::shared_ptr<const boost::json::object>& empty() {
    static const auto none = std::make_shared<const boost::json::object>();
    return none;
  }
  std::shared_ptr<const boost::json::object> object_;
};

// A complete, verified manifest offered by a peer. `task` is the manifest map (the offer header with
// "files"); `offered` is that manifest as the incoming offer (TransferTask::fromIncomingOffer) its digest
// was checked on, so that nobody reads 100,000 files twice (null for an event raised without that check).
struct TransferRequest : PeerEventOrigin {
  static constexpr std::string_view kType = "transfer_request";
  std::string senderName;
  std::string senderPlatform;
  SharedJsonObject task;
  std::shared_ptr<const TransferTask> offered;
};

struct TransferResponse : PeerEventOrigin {
  static constexpr std::string_view kType = "transfer_response";
  std::string taskId;
  bool accepted = false;
  std::optional<std::string> reason;
  boost::json::value plan = nullptr;  // the receiver's plan as sent, or null
  std::optional<boost::json::object> directTcpV5;
  std::optional<boost::json::object> backgroundHttpV1;
  bool backgroundHttpRequested = false;
};

struct BackgroundHttpOfferReceived : PeerEventOrigin {
  static constexpr std::string_view kType = "background_http_offer";
  std::string taskId;
  boost::json::value offer = nullptr;
};

struct BackgroundHttpReceipt : PeerEventOrigin {
  static constexpr std::string_view kType = "background_http_receipt";
  std::string taskId;
  std::string manifestDigest;
};

struct BackgroundHttpReceiptAck : PeerEventOrigin {
  static constexpr std::string_view kType = "background_http_receipt_ack";
  std::string taskId;
};

struct BackgroundHttpRetry : PeerEventOrigin {
  static constexpr std::string_view kType = "background_http_retry";
  std::string taskId;
  std::string manifestDigest;
};

struct TransferPlanUpdate : PeerEventOrigin {
  static constexpr std::string_view kType = "transfer_plan_update";
  std::string taskId;
  boost::json::value plan = nullptr;
};

struct TransferPlanRequest : PeerEventOrigin {
  static constexpr std::string_view kType = "transfer_plan_request";
  std::string taskId;
  std::optional<std::int64_t> rangeStart;  // none when the message has none
};

struct Signal : PeerEventOrigin {
  static constexpr std::string_view kType = "signal";
  std::string taskId;
  boost::json::value signal = nullptr;
};

struct TaskControl : PeerEventOrigin {
  static constexpr std::string_view kType = "task_control";
  std::string taskId;
  std::string action;
};

// A control message of a direct-TCP session, relayed over signaling. `controlType` is the control's
// "type" (empty when it has none); the file and position members that progress, checkpoints and
// acknowledgements carry are decoded, the rest stays in `control`.
struct TransferControl : PeerEventOrigin {
  static constexpr std::string_view kType = "transfer_control";
  std::string taskId;
  std::string controlType;
  std::string fileId;  // empty when the control has none
  std::optional<std::int64_t> fileIndex;
  std::optional<std::int64_t> offset;
  boost::json::object control;
};

struct SignatureRequest : PeerEventOrigin {
  static constexpr std::string_view kType = "signature_request";
  std::string taskId;
  std::string requestId;
  std::string kind;
  boost::json::value items = nullptr;
  std::optional<std::int64_t> progressOffset;
  std::optional<std::int64_t> progressTotal;
};

struct SignatureResponse : PeerEventOrigin {
  static constexpr std::string_view kType = "signature_response";
  std::string taskId;
  std::string requestId;
  std::string kind;
  boost::json::value items = nullptr;
};

// The peer trusts this device. `name` and `platform` are the connection's, from its hello.
struct TrustGranted : PeerEventOrigin {
  static constexpr std::string_view kType = "trust_granted";
  std::string name;
  std::string platform;
  boost::json::value folders = nullptr;
};

struct TrustRevoked : PeerEventOrigin {
  static constexpr std::string_view kType = "trust_revoked";
};

struct TrustPairingRequested : PeerEventOrigin {
  static constexpr std::string_view kType = "trust_pairing_requested";
  std::string name;
  std::string platform;
};

struct TrustPairingRejected : PeerEventOrigin {
  static constexpr std::string_view kType = "trust_pairing_rejected";
};

struct TrustStateAck : PeerEventOrigin {
  static constexpr std::string_view kType = "trust_state_ack";
  std::string operation;  // "grant" or "revoke"
};

// A local or protocol failure; `taskId` is set when a send for that task found no connection.
struct PeerErrorEvent : PeerEventOrigin {
  static constexpr std::string_view kType = "error";
  std::string code;
  std::string detail;
  std::optional<std::string> taskId;
};

using PeerEvent =
    std::variant<TransferRequestDelivered, TransferUnavailable, TransferRequest, TransferResponse,
                 BackgroundHttpOfferReceived, BackgroundHttpReceipt, BackgroundHttpReceiptAck,
                 BackgroundHttpRetry, TransferPlanUpdate, TransferPlanRequest, Signal, TaskControl,
                 TransferControl, SignatureRequest, SignatureResponse, TrustGranted, TrustRevoked,
                 TrustPairingRequested, TrustPairingRejected, TrustStateAck, PeerErrorEvent>;

// The event's type name ("transfer_response", "error", ...).
std::string_view peerEventType(const PeerEvent& event);
// The sender of the event, whatever its type.
const PeerEventOrigin& peerEventOrigin(const PeerEvent& event);
// The event as a JSON object with "type" first, for logs and the headless peer's output.
boost::json::object peerEventToJson(const PeerEvent& event);
// A local event that is still written as JSON ({"type": "error" | "transfer_unavailable", ...}) as a typed
// event; an unknown type becomes an "error" event naming it.
PeerEvent peerEventFromLocalJson(const boost::json::object& event);

}  // namespace marrobel::peer
