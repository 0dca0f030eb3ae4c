#include "app/services/peer/peer_protocol.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/text.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

namespace json = boost::json;

namespace {

bool isBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The member, or null when the message lacks it: events always carry every member of their type.
json::value member(const json::object& message, std::string_view key) {
  if (const json::value* value = message.if_contains(key)) return *value;
  return nullptr;
}

void addKeys(json::object& event, const PeerSenderView& from) {
  event["deviceKey"] = from.keys.deviceKey;
  event["identityPublicKey"] = from.keys.identityPublicKey;
}

bool hasTrustedIdentity(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  if (from.keys.identityPublicKey.empty()) return false;
  const std::string claimed = PeerProtocol::sanitizeDeviceKey(checked.message.if_contains("deviceKey"));
  return !claimed.empty() && claimed == from.keys.deviceKey;
}

}  // namespace

bool PeerProtocol::isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > size) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      point = (point << 6) | (bytes[i + k] & 0x3F);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
      return false;
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

bool PeerProtocol::isPeerProtocol(const json::object& message) {
  const json::value* service = message.if_contains("service");
  const json::value* version = message.if_contains("protocolVersion");
  if (service == nullptr || !service->is_string() || service->get_string() != kService) return false;
  if (version == nullptr) return false;
  if (version->is_int64()) return version->get_int64() == kVersion;
  if (version->is_uint64()) return version->get_uint64() == static_cast<std::uint64_t>(kVersion);
  return false;
}

std::string PeerProtocol::sanitizeName(const json::value* value, std::string_view fallback) {
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  std::string cleaned;
  for (char c : value->get_string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    cleaned.push_back(c);
  }
  std::string_view trimmed = trimWhiteSpace(cleaned);
  if (trimmed.empty()) return std::string(fallback);
  // At most 64 UTF-16 code units; a character beyond U+FFFF counts two and is not split.
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < trimmed.size()) {
    const auto lead = static_cast<unsigned char>(trimmed[end]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t width = length == 4 ? 2 : 1;
    if (units + width > 64) break;
    units += width;
    end = std::min(trimmed.size(), end + length);
  }
  return std::string(trimmed.substr(0, end));
}

std::string PeerProtocol::sanitizeDeviceKey(const json::value* value) {
  if (value == nullptr || !value->is_string()) return {};
  std::string_view trimmed = trimWhiteSpace(value->get_string());
  if (trimmed.size() < 16 || trimmed.size() > 128) return {};
  for (char c : trimmed) {
    if (!isBase64UrlChar(c)) return {};
  }
  return std::string(trimmed);
}

std::string PeerProtocol::sanitizePublicKey(const json::value* value) {
  if (value == nullptr || !value->is_string()) return {};
  std::string trimmed(trimWhiteSpace(value->get_string()));
  if (DeviceIdentityService::keyIdForPublicKey(trimmed).empty()) return {};
  return trimmed;
}

json::object PeerProtocol::envelope(const json::object& message, int protocolVersion) {
  json::object out;
  out.reserve(message.size() + 2);
  out["service"] = kService;
  out["protocolVersion"] = protocolVersion;
  for (const auto& entry : message) out[entry.key()] = entry.value();
  return out;
}

json::object PeerProtocol::envelope(json::object&& message, int protocolVersion) {
  json::object out(message.storage());
  out.reserve(message.size() + 2);
  out["service"] = kService;
  out["protocolVersion"] = protocolVersion;
  for (auto& entry : message) out[entry.key()] = std::move(entry.value());
  return out;
}

std::string PeerProtocol::signedText(const DeviceIdentityService& identity, const json::object& message,
                                     int protocolVersion) {
  return signedText(identity, json::object(message), protocolVersion);
}

std::string PeerProtocol::signedText(const DeviceIdentityService& identity, json::object&& message,
                                     int protocolVersion) {
  return jsonSerialize(identity.authenticate(envelope(std::move(message), protocolVersion)));
}

CheckedPeerMessage PeerProtocol::check(std::string_view data, bool binary, bool tooLarge,
                                       const PeerConnectionKeys& connection, DateTime now) {
  if (binary && !tooLarge && !isValidUtf8(data)) {
    throw PeerMessageError("Invalid UTF-8 data", "The binary frame is not valid UTF-8");
  }
  if (tooLarge || data.size() > kMaxMessageBytes) {
    throw PeerMessageError("message_too_large",
                           "The message exceeds " + std::to_string(kMaxMessageBytes) + " bytes");
  }
  boost::system::error_code error;
  json::value parsed = jsonParsePeerText(data, error);
  if (error) throw PeerMessageError(error.message(), "The message is not valid JSON: " + error.message());
  if (!parsed.is_object()) throw PeerMessageError("invalid_peer_message", "The message is not a JSON object");

  CheckedPeerMessage out;
  out.message = std::move(parsed.get_object());
  const json::object& message = out.message;
  if (!isPeerProtocol(message)) {
    throw PeerMessageError("unsupported_protocol_version", "The message is not of peer protocol version 1");
  }
  if (const json::value* type = message.if_contains("type"); type != nullptr && type->is_string()) {
    out.type = std::string(type->get_string());
  }

  out.signature = DeviceIdentityService::verify(message, now);
  if (out.signature) {
    out.signedAtMillis = message.at("authentication").get_object().at("signedAt").to_number<std::int64_t>();
  }

  out.claimedPublicKey = sanitizePublicKey(message.if_contains("identityPublicKey"));
  const bool isHello = out.type == "hello" || out.type == "hello_ack";
  if (!out.claimedPublicKey.empty() || isHello) {
    const std::string claimedDeviceKey = sanitizeDeviceKey(message.if_contains("deviceKey"));
    if (out.claimedPublicKey.empty() || !out.signature || out.signature->publicKey != out.claimedPublicKey ||
        out.signature->keyId != claimedDeviceKey) {
      throw PeerMessageError("invalid_signed_identity",
                             "The message is not signed by the identity it announces");
    }
  }

  if (!connection.identityPublicKey.empty()) {
    if (!out.signature || out.signature->publicKey != connection.identityPublicKey ||
        out.signature->keyId != connection.deviceKey) {
      throw PeerMessageError("invalid_signaling_signature",
                             "The message is not signed by the connection's peer");
    }
  }
  return out;
}

std::optional<json::object> PeerProtocol::eventFor(const CheckedPeerMessage& checked,
                                                   const PeerSenderView& from) {
  const json::object& m = checked.message;
  const std::string& type = checked.type;
  json::object event;
  auto withFrom = [&](std::string_view eventType) {
    event["type"] = eventType;
    event["fromClientId"] = from.instanceId;
  };
  auto copy = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) event[key] = member(m, key);
  };

  if (type == "pong") return std::nullopt;
  if (type == "manifest_received") {
    event["type"] = "transfer_request_delivered";
    copy({"taskId"});
    event["receiverClientId"] = from.instanceId;
    addKeys(event, from);
  } else if (type == "manifest_rejected") {
    event["type"] = "transfer_unavailable";
    copy({"taskId"});
    json::value reason = member(m, "reason");
    event["reason"] = reason.is_null() ? json::value("manifest_rejected") : reason;
    addKeys(event, from);
  } else if (type == "transfer_response") {
    withFrom(type);
    copy({"taskId"});
    const json::value* accepted = m.if_contains("accepted");
    event["accepted"] = accepted != nullptr && accepted->is_bool() && accepted->get_bool();
    copy({"reason", "plan", "directTcpV5", "backgroundHttpV1", "backgroundHttpRequested"});
    addKeys(event, from);
  } else if (type == "background_http_offer") {
    withFrom(type);
    copy({"taskId", "offer"});
    addKeys(event, from);
  } else if (type == "background_http_receipt" || type == "background_http_retry") {
    withFrom(type);
    addKeys(event, from);
    copy({"taskId", "manifestDigest"});
  } else if (type == "background_http_receipt_ack") {
    withFrom(type);
    addKeys(event, from);
    copy({"taskId"});
  } else if (type == "transfer_plan_update") {
    withFrom(type);
    copy({"taskId", "plan"});
    addKeys(event, from);
  } else if (type == "transfer_plan_request") {
    withFrom(type);
    copy({"taskId", "rangeStart"});
    addKeys(event, from);
  } else if (type == "signal") {
    withFrom(type);
    copy({"taskId", "signal"});
    addKeys(event, from);
  } else if (type == "task_control") {
    withFrom(type);
    addKeys(event, from);
    copy({"taskId", "action"});
  } else if (type == "transfer_control") {
    const json::value* control = m.if_contains("control");
    if (control == nullptr || !control->is_object()) {
      throw PeerMessageError("invalid_transfer_control", "The transfer control is not an object");
    }
    withFrom(type);
    addKeys(event, from);
    copy({"taskId", "control"});
  } else if (type == "signature_request") {
    withFrom(type);
    copy({"taskId", "requestId", "kind", "items", "progressOffset", "progressTotal"});
    addKeys(event, from);
  } else if (type == "signature_response") {
    withFrom(type);
    copy({"taskId", "requestId", "kind", "items"});
    addKeys(event, from);
  } else if (type == "trust_granted" || type == "trust_revoked") {
    if (!hasTrustedIdentity(checked, from)) {
      throw PeerMessageError("invalid_trusted_identity",
                             "The trust message does not carry the connection's identity");
    }
    withFrom(type);
    addKeys(event, from);
    if (type == "trust_granted") {
      event["name"] = from.name;
      event["platform"] = from.platform;
      copy({"folders"});
    }
  } else if (type == "trust_pairing_requested") {
    if (from.keys.identityPublicKey.empty() || from.keys.deviceKey.empty()) {
      throw PeerMessageError("invalid_pairing_identity",
                             "The pairing request comes from a peer without identity");
    }
    withFrom(type);
    addKeys(event, from);
    event["name"] = from.name;
    event["platform"] = from.platform;
  } else if (type == "trust_pairing_rejected") {
    withFrom(type);
    addKeys(event, from);
  } else if (type == "trust_state_ack") {
    const json::value* operation = m.if_contains("operation");
    if (operation == nullptr || !operation->is_string() ||
        (operation->get_string() != "grant" && operation->get_string() != "revoke")) {
      throw PeerMessageError("invalid_trust_ack", "The trust acknowledgement names no known operation");
    }
    withFrom(type);
    addKeys(event, from);
    copy({"operation"});
  } else {
    throw PeerMessageError("unsupported_message_type", "Unsupported message type: " + type);
  }
  return event;
}

json::object PeerProtocol::transferResponse(const std::string& taskId, bool accepted,
                                            const std::optional<std::string>& reason, const json::value& plan,
                                            const std::optional<json::object>& directTcp,
                                            const std::optional<json::object>& backgroundHttp,
                                            bool backgroundHttpRequested) {
  json::object m;
  m["type"] = "transfer_response";
  m["taskId"] = taskId;
  m["accepted"] = accepted;
  m["reason"] = reason ? json::value(*reason) : json::value(nullptr);
  m["plan"] = plan;
  if (directTcp) m["directTcpV5"] = *directTcp;
  if (backgroundHttp) m["backgroundHttpV1"] = *backgroundHttp;
  if (backgroundHttpRequested) m["backgroundHttpRequested"] = true;
  return m;
}

json::object PeerProtocol::transferPlanUpdate(const std::string& taskId, const json::value& plan) {
  return {{"type", "transfer_plan_update"}, {"taskId", taskId}, {"plan", plan}};
}

json::object PeerProtocol::transferPlanRequest(const std::string& taskId, std::int64_t rangeStart) {
  return {{"type", "transfer_plan_request"}, {"taskId", taskId}, {"rangeStart", rangeStart}};
}

json::object PeerProtocol::taskControl(const std::string& taskId, const std::string& action) {
  return {{"type", "task_control"}, {"taskId", taskId}, {"action", action}};
}

json::object PeerProtocol::transferControl(const std::string& taskId, const json::object& control) {
  return {{"type", "transfer_control"}, {"taskId", taskId}, {"control", control}};
}

json::object PeerProtocol::signal(const std::string& taskId, const json::object& signal) {
  return {{"type", "signal"}, {"taskId", taskId}, {"signal", signal}};
}

json::object PeerProtocol::signatureRequest(const std::string& taskId, const std::string& requestId,
                                            const std::string& kind, const json::array& items,
                                            std::int64_t progressOffset, std::int64_t progressTotal) {
  return {{"type", "signature_request"},
          {"taskId", taskId},
          {"requestId", requestId},
          {"kind", kind},
          {"items", items},
          {"progressOffset", progressOffset},
          {"progressTotal", progressTotal}};
}

json::object PeerProtocol::signatureResponse(const std::string& taskId, const std::string& requestId,
                                             const std::string& kind, const json::array& items) {
  return {{"type", "signature_response"},
          {"taskId", taskId},
          {"requestId", requestId},
          {"kind", kind},
          {"items", items}};
}

json::object PeerProtocol::backgroundHttpOffer(const std::string& taskId, const json::object& offer) {
  return {{"type", "background_http_offer"}, {"taskId", taskId}, {"offer", offer}};
}

json::object PeerProtocol::backgroundHttpReceipt(const std::string& taskId,
                                                 const std::string& manifestDigest) {
  return {{"type", "background_http_receipt"}, {"taskId", taskId}, {"manifestDigest", manifestDigest}};
}

json::object PeerProtocol::backgroundHttpRetry(const std::string& taskId, const std::string& manifestDigest) {
  return {{"type", "background_http_retry"}, {"taskId", taskId}, {"manifestDigest", manifestDigest}};
}

json::object PeerProtocol::backgroundHttpReceiptAck(const std::string& taskId) {
  return {{"type", "background_http_receipt_ack"}, {"taskId", taskId}};
}

json::object PeerProtocol::trustGranted(const std::string& deviceKey, const std::string& name,
                                        const std::string& platform, const json::array& folders) {
  return {{"type", "trust_granted"},
          {"deviceKey", deviceKey},
          {"name", name},
          {"platform", platform},
          {"folders", folders}};
}

json::object PeerProtocol::trustRevoked(const std::string& deviceKey) {
  return {{"type", "trust_revoked"}, {"deviceKey", deviceKey}};
}

json::object PeerProtocol::trustPairingRequested() {
  return {{"type", "trust_pairing_requested"}};
}

json::object PeerProtocol::trustPairingRejected() {
  return {{"type", "trust_pairing_rejected"}};
}

json::object PeerProtocol::trustStateAck(const std::string& operation) {
  return {{"type", "trust_state_ack"}, {"operation", operation}};
}

json::object PeerProtocol::pong(const json::value& sentAt) {
  return {{"type", "pong"}, {"sentAt", sentAt}};
}

json::object PeerProtocol::transferOffer(const TransferTask& task, const std::string& senderName,
                                         const std::string& senderInstanceId) {
  const auto fileCount = static_cast<std::int64_t>(task.fileList().size());
  json::object header;
  header["taskId"] = task.taskId;
  header["createdAt"] = formatIsoLocal(task.createdAt);
  header["senderName"] = senderName;
  header["senderInstanceId"] = senderInstanceId;
  header["destinationInstanceId"] = task.destinationInstanceId;
  header["totalBytes"] = task.totalBytes();
  header["resume"] = task.canContinue();
  header["manifestDigest"] = task.manifestDigest;
  header["fileCount"] = fileCount;
  header["pageCount"] = TransferManifest::pageCount(fileCount);
  header["livePhotoDigest"] = true;
  header["deliveryMode"] = TransferDeliveryModeValue::value(task.deliveryMode);
  header["destinationFolderId"] = jsonStringOrNull(task.destinationFolderId);
  header["destinationFolderName"] = jsonStringOrNull(task.destinationFolderName);
  return {{"type", "transfer_offer"}, {"task", std::move(header)}};
}

json::object PeerProtocol::manifestPage(const TransferTask& task, std::int64_t pageIndex) {
  json::object page;
  page.reserve(6);
  page.emplace("type", "manifest_page");
  page.emplace("taskId", task.taskId);
  page.emplace("manifestDigest", task.manifestDigest);
  page.emplace("pageIndex", pageIndex);
  page.emplace("startIndex", pageIndex * TransferManifest::kPageSize);
  page.emplace("items", TransferManifest::page(task, pageIndex));
  return page;
}

json::object PeerProtocol::manifestReceived(const std::string& taskId, const std::string& manifestDigest) {
  return {{"type", "manifest_received"}, {"taskId", taskId}, {"manifestDigest", manifestDigest}};
}

json::object PeerProtocol::manifestRejected(const json::value& taskId, const std::string& reason) {
  return {{"type", "manifest_rejected"}, {"taskId", taskId}, {"reason", reason}};
}

json::object PeerProtocol::errorEvent(const std::string& code, const std::string& detail) {
  return {{"type", "error"}, {"code", code}, {"detail", detail}};
}

bool NonceRegistry::remember(const std::string& publicKey, const std::string& nonce,
                             std::int64_t signedAtMillis, std::int64_t nowMillis) {
  forgetExpired(nowMillis);
  std::string key = publicKey;
  key.push_back('\0');
  key += nonce;
  if (!seen_.insert(key).second) return false;
  byExpiry_.emplace(signedAtMillis + PeerProtocol::kSignatureWindowMillis, std::move(key));
  return true;
}

void NonceRegistry::clear() {
  seen_.clear();
  byExpiry_.clear();
}

void NonceRegistry::forgetExpired(std::int64_t nowMillis) {
  // A signature older than the window no longer verifies, so its nonce cannot be replayed any more.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < nowMillis) {
    seen_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

}  // namespace marrobel::peer
