/*
 * Turns typed peer events into the JSON objects that carry them, and turns locally made JSON
 * events back into typed ones. The type name and the origin are read from the variant first, then
 * a visitor adds the members of the held alternative. The functions share no state. The two
 * directions are not mirror images: the way back yields an unavailable transfer or an error, and
 * leaves the origin at its defaults.
 */
#include "app/services/peer/peer_event.hpp"

#include <type_traits>

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

namespace json = boost::json;

namespace {

// An unset text becomes an explicit null, so the key stays in the object; an empty but set text
// stays "".
json::value optionalText(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The test is for presence, not value: a range start of 0 is written as 0, and an unset one as
// null.
json::value optionalNumber(const std::optional<std::int64_t>& number) {
  return number ? json::value(*number) : json::value(nullptr);
}

void addKeys(json::object& out, const PeerEventOrigin& origin) {
  out["deviceKey"] = origin.deviceKey;
  out["identityPublicKey"] = origin.identityPublicKey;
}

// A missing key and a value of another type both give an empty string, so a caller cannot tell
// them apart. With "taskId": 5 the result is "", and nothing is thrown.
std::string textMember(const json::object& event, std::string_view key) {
  const json::value* value = event.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

std::string_view peerEventType(const PeerEvent& event) {
  // The decay strips the const reference from the deduced type, as a static member cannot be named
  // through a reference type.
  return std::visit([](const auto& typed) { return std::decay_t<decltype(typed)>::kType; }, event);
}

// The result refers into the event passed in, so it must not outlive it. The lambda spells out its
// return type because a deduced one would copy the origin and leave a dangling reference.
const PeerEventOrigin& peerEventOrigin(const PeerEvent& event) {
  return std::visit([](const auto& typed) -> const PeerEventOrigin& { return typed; }, event);
}

json::object peerEventToJson(const PeerEvent& event) {
  json::object out;
  out["type"] = peerEventType(event);
  const PeerEventOrigin& origin = peerEventOrigin(event);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // The branches are picked at compile time. An alternative named in none of them still
        // compiles and lands in the last group, with only its type, sender and keys.
        if constexpr (std::is_same_v<T, TransferRequestDelivered>) {
          out["taskId"] = e.taskId;
          out["receiverClientId"] = origin.fromClientId;
        } else if constexpr (std::is_same_v<T, TransferUnavailable>) {
          out["taskId"] = e.taskId;
          out["reason"] = e.reason;
          if (!e.message.empty()) out["message"] = e.message;
        } else if constexpr (std::is_same_v<T, TransferRequest>) {
          out["senderClientId"] = origin.fromClientId;
          out["senderName"] = e.senderName;
          out["senderInstanceId"] = origin.fromClientId;
          out["senderDeviceKey"] = origin.deviceKey;
          out["senderIdentityPublicKey"] = origin.identityPublicKey;
          out["senderPlatform"] = e.senderPlatform;
          out["task"] = *e.task;
          // This leaves only the visitor, so the object is still returned. It skips the shared
          // keys, which this event already carries under sender names.
          return;
        } else if constexpr (std::is_same_v<T, PeerErrorEvent>) {
          // Unlike the null members of other events, an unset task id leaves the key out. The
          // return below also keeps the origin's keys out of an error.
          if (e.taskId) out["taskId"] = *e.taskId;
          out["code"] = e.code;
          if (!e.detail.empty()) out["detail"] = e.detail;
          return;
        } else {
          out["fromClientId"] = origin.fromClientId;
          if constexpr (std::is_same_v<T, TransferResponse>) {
            out["taskId"] = e.taskId;
            out["accepted"] = e.accepted;
            out["reason"] = optionalText(e.reason);
            out["plan"] = e.plan;
            out["directTcpV5"] = e.directTcpV5 ? json::value(*e.directTcpV5) : json::value(nullptr);
            out["backgroundHttpV1"] =
                e.backgroundHttpV1 ? json::value(*e.backgroundHttpV1) : json::value(nullptr);
            out["backgroundHttpRequested"] = e.backgroundHttpRequested;
          } else if constexpr (std::is_same_v<T, BackgroundHttpOfferReceived>) {
            out["taskId"] = e.taskId;
            out["offer"] = e.offer;
          } else if constexpr (std::is_same_v<T, BackgroundHttpReceipt> ||
                               std::is_same_v<T, BackgroundHttpRetry>) {
            out["taskId"] = e.taskId;
            out["manifestDigest"] = e.manifestDigest;
          } else if constexpr (std::is_same_v<T, BackgroundHttpReceiptAck>) {
            out["taskId"] = e.taskId;
          } else if constexpr (std::is_same_v<T, TransferPlanUpdate>) {
            out["taskId"] = e.taskId;
            out["plan"] = e.plan;
          } else if constexpr (std::is_same_v<T, TransferPlanRequest>) {
            out["taskId"] = e.taskId;
            out["rangeStart"] = optionalNumber(e.rangeStart);
          } else if constexpr (std::is_same_v<T, Signal>) {
            out["taskId"] = e.taskId;
            out["signal"] = e.signal;
          } else if constexpr (std::is_same_v<T, TaskControl>) {
            out["taskId"] = e.taskId;
            out["action"] = e.action;
          } else if constexpr (std::is_same_v<T, TransferControl>) {
            out["taskId"] = e.taskId;
            out["control"] = e.control;
          } else if constexpr (std::is_same_v<T, SignatureRequest>) {
            out["taskId"] = e.taskId;
            out["requestId"] = e.requestId;
            out["kind"] = e.kind;
            out["items"] = e.items;
            out["progressOffset"] = optionalNumber(e.progressOffset);
            out["progressTotal"] = optionalNumber(e.progressTotal);
          } else if constexpr (std::is_same_v<T, SignatureResponse>) {
            out["taskId"] = e.taskId;
            out["requestId"] = e.requestId;
            out["kind"] = e.kind;
            out["items"] = e.items;
          } else if constexpr (std::is_same_v<T, TrustGranted>) {
            out["name"] = e.name;
            out["platform"] = e.platform;
            out["folders"] = e.folders;
          } else if constexpr (std::is_same_v<T, TrustPairingRequested>) {
            out["name"] = e.name;
            out["platform"] = e.platform;
          } else if constexpr (std::is_same_v<T, TrustStateAck>) {
            out["operation"] = e.operation;
          }
        }
        addKeys(out, origin);
      },
      event);
  return out;
}

// An unknown type is kept as an error rather than dropped: a type "foo" gives the code
// "unsupported_local_event" with "foo" as its detail.
PeerEvent peerEventFromLocalJson(const json::object& event) {
  const std::string type = textMember(event, "type");
  if (type == TransferUnavailable::kType) {
    TransferUnavailable out;
    out.taskId = textMember(event, "taskId");
    out.reason = textMember(event, "reason");
    out.message = textMember(event, "message");
    return out;
  }
  PeerErrorEvent out;
  out.code = type == PeerErrorEvent::kType ? textMember(event, "code") : "unsupported_local_event";
  out.detail = type == PeerErrorEvent::kType ? textMember(event, "detail") : type;
  // A null task id, as sendRouted emits for a message without one, fails the string test and
  // leaves the field unset, not empty.
  if (const json::value* taskId = event.if_contains("taskId"); taskId != nullptr && taskId->is_string()) {
    out.taskId = std::string(taskId->get_string());
  }
  return out;
}

}  // namespace marrobel::peer
