/*
 * Turns the text of a peer message into a typed event, and builds the JSON of outgoing messages.
 * Incoming data goes through check, which parses it and ties its signature to the connection's
 * keys; eventFor then picks a decoder by message type. Both report a bad message by throwing
 * PeerMessageError. The builders return bare objects without service and version, which signedText
 * adds before it signs and serializes. NonceRegistry separately remembers the nonces of signed
 * messages, so that a repeated one is recognized while its signature could still verify.
 */
#include "app/services/peer/peer_protocol.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <unordered_map>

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

// Holds only when the connection has proved a public key and the message names that connection's
// device key. A claimed key that is missing or malformed is sanitized to an empty string, which
// the emptiness test refuses before the comparison.
bool hasTrustedIdentity(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  if (from.keys.identityPublicKey.empty()) return false;
  const std::string claimed = PeerProtocol::sanitizeDeviceKey(checked.message.if_contains("deviceKey"));
  return !claimed.empty() && claimed == from.keys.deviceKey;
}

}  // namespace

bool PeerProtocol::isValidUtf8(std::string_view text) {
  return isStrictUtf8(text);
}

bool PeerProtocol::isPeerProtocol(const json::object& message) {
  const json::value* service = message.if_contains("service");
  const json::value* version = message.if_contains("protocolVersion");
  if (service == nullptr || !service->is_string() || service->get_string() != kService) return false;
  if (version == nullptr) return false;
  // The parsed number may be held as signed or unsigned, so both forms are compared. A version
  // written as a double, such as 1.0, or as a string is refused.
  if (version->is_int64()) return version->get_int64() == kVersion;
  if (version->is_uint64()) return version->get_uint64() == static_cast<std::uint64_t>(kVersion);
  return false;
}

// Gives a name fit for display, or the fallback when the value is missing, not a string, or has
// nothing left after cleaning. The fallback itself is returned as it is, neither cleaned nor
// shortened.
std::string PeerProtocol::sanitizeName(const json::value* value, std::string_view fallback) {
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  std::string cleaned;
  for (char c : value->get_string()) {
    const auto byte = static_cast<unsigned char>(c);
    // Drops ASCII control characters and DEL. Bytes from 0x80 up stay, because they are parts of
    // multi-byte UTF-8 characters.
    if (byte < 0x20 || byte == 0x7F) continue;
    cleaned.push_back(c);
  }
  // Trimming follows the removal of control characters, because one at the edge would otherwise
  // shield the spaces behind it.
  std::string_view trimmed = trimWhiteSpace(cleaned);
  if (trimmed.empty()) return std::string(fallback);
  // At most 64 UTF-16 code units; a character beyond U+FFFF counts two and is not split.
  std::size_t units = 0;
  std::size_t end = 0;
  while (end < trimmed.size()) {
    const auto lead = static_cast<unsigned char>(trimmed[end]);
    // The lead byte tells how many bytes the character takes. A stray continuation byte (0x80 to
    // 0xBF) counts as a character of one byte, so the loop moves forward on every input.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t width = length == 4 ? 2 : 1;
    // After 63 ASCII letters a four-byte emoji would make 63 + 2 = 65 units, so the name ends at
    // 63 bytes and the emoji is left out whole.
    if (units + width > 64) break;
    units += width;
    // The minimum keeps the end inside the text when the last character is cut short and its lead
    // byte promises more bytes than there are.
    end = std::min(trimmed.size(), end + length);
  }
  return std::string(trimmed.substr(0, end));
}

// Returns the trimmed key, or an empty string for anything that is not 16 to 128 base64url
// characters. One wrong character, padding with "=" included, refuses the whole key instead of
// being removed. Callers therefore treat empty as "no key".
std::string PeerProtocol::sanitizeDeviceKey(const json::value* value) {
  if (value == nullptr || !value->is_string()) return {};
  std::string_view trimmed = trimWhiteSpace(value->get_string());
  if (trimmed.size() < 16 || trimmed.size() > 128) return {};
  for (char c : trimmed) {
    if (!isBase64UrlChar(c)) return {};
  }
  return std::string(trimmed);
}

// A public key counts only when a key identifier can be derived from it; otherwise the result is
// empty, as for a missing member.
std::string PeerProtocol::sanitizePublicKey(const json::value* value) {
  if (value == nullptr || !value->is_string()) return {};
  std::string trimmed(trimWhiteSpace(value->get_string()));
  if (DeviceIdentityService::keyIdForPublicKey(trimmed).empty()) return {};
  return trimmed;
}

json::object PeerProtocol::envelope(const json::object& message, int protocolVersion) {
  json::object out;
  out.reserve(message.size() + 2);
  // The two protocol members are set first and so lead the object. The message's entries are
  // assigned after them, so a message must not bring its own "service" or "protocolVersion", which
  // would replace these values.
  out["service"] = kService;
  out["protocolVersion"] = protocolVersion;
  for (const auto& entry : message) out[entry.key()] = entry.value();
  return out;
}

json::object PeerProtocol::envelope(json::object&& message, int protocolVersion) {
  // The new object uses the message's own memory resource, because Boost.JSON can move a value
  // without copying only between equal resources. That matters for a manifest page with many
  // items. The message's values are moved from afterwards, so the caller must not read them again.
  json::object out(message.storage());
  out.reserve(message.size() + 2);
  out["service"] = kService;
  out["protocolVersion"] = protocolVersion;
  for (auto& entry : message) out[entry.key()] = std::move(entry.value());
  return out;
}

std::string PeerProtocol::signedText(const DeviceIdentityService& identity, const json::object& message,
                                     int protocolVersion) {
  // Signs a copy, so the caller's message stays usable; the overloads below consume theirs.
  return signedText(identity, json::object(message), protocolVersion);
}

std::string PeerProtocol::signedText(const DeviceIdentityService& identity, json::object&& message,
                                     int protocolVersion) {
  // The envelope is added before authenticate runs, so the object handed over for signing already
  // holds the service and protocol version. Adding them afterwards would change a message that is
  // already signed.
  return jsonSerialize(identity.authenticate(envelope(std::move(message), protocolVersion)));
}

// Like the overload above, but the signing time comes from the caller instead of being left to
// authenticate.
std::string PeerProtocol::signedText(const DeviceIdentityService& identity, json::object&& message,
                                     int protocolVersion, std::int64_t signedAt) {
  return jsonSerialize(identity.authenticate(envelope(std::move(message), protocolVersion), signedAt));
}

// Runs the checks in a fixed order: encoding, size, JSON, protocol, then signature and identity.
// Later steps rely on the earlier ones, and the first failure throws with its own code. A message
// without a signature can still pass when it is not a hello, announces no valid public key and the
// connection has no proven key; out.signature is then empty.
CheckedPeerMessage PeerProtocol::check(std::string_view data, bool binary, bool tooLarge,
                                       const PeerConnectionKeys& connection, DateTime now) {
  // A frame already flagged as too large skips the UTF-8 scan, so that it is reported for its size
  // and not for its encoding.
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
  // A missing type, or one that is not a string, is no error here: it stays empty, and eventFor
  // later refuses it as unsupported.
  if (const json::value* type = message.if_contains("type"); type != nullptr && type->is_string()) {
    out.type = std::string(type->get_string());
  }

  out.signature = DeviceIdentityService::verify(message, now);
  if (out.signature) {
    // Read only after the signature has verified, because at() throws when a member is missing.
    out.signedAtMillis = message.at("authentication").get_object().at("signedAt").to_number<std::int64_t>();
  }

  out.claimedPublicKey = sanitizePublicKey(message.if_contains("identityPublicKey"));
  const bool isHello = out.type == "hello" || out.type == "hello_ack";
  // A hello must announce a public key, and any message that announces a valid one must be signed
  // by it. The signature's key identifier must also equal the announced device key, so nobody can
  // pair their own public key with another device's identifier. A malformed public key counts as
  // not announced, which is fatal for a hello only.
  if (!out.claimedPublicKey.empty() || isHello) {
    const std::string claimedDeviceKey = sanitizeDeviceKey(message.if_contains("deviceKey"));
    if (out.claimedPublicKey.empty() || !out.signature || out.signature->publicKey != out.claimedPublicKey ||
        out.signature->keyId != claimedDeviceKey) {
      throw PeerMessageError("invalid_signed_identity",
                             "The message is not signed by the identity it announces");
    }
  }

  // Once the connection has a proven identity, each message on it must carry that identity's
  // signature, even when the message announces no key. A valid signature by another key is refused
  // too.
  if (!connection.identityPublicKey.empty()) {
    if (!out.signature || out.signature->publicKey != connection.identityPublicKey ||
        out.signature->keyId != connection.deviceKey) {
      throw PeerMessageError("invalid_signaling_signature",
                             "The message is not signed by the connection's peer");
    }
  }
  return out;
}

namespace {

using EventDecoder = std::optional<PeerEvent> (*)(const CheckedPeerMessage& checked,
                                                  const PeerSenderView& from);

// Starts an event of the given type with its origin filled in. Identifier and keys come from the
// connection, never from the message body, so a peer cannot raise events in another's name by what
// it writes there.
template <typename Event>
Event fromPeer(const PeerSenderView& from) {
  Event event;
  event.fromClientId = from.instanceId;
  event.deviceKey = from.keys.deviceKey;
  event.identityPublicKey = from.keys.identityPublicKey;
  return event;
}

// A text member; empty when the message lacks it or it is not a string.
std::string text(const json::object& message, std::string_view key) {
  const json::value* value = message.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Unlike text, this tells a missing member from an empty one: "" comes back as an empty string,
// while a missing, null or non-string member gives none.
std::optional<std::string> optionalText(const json::object& message, std::string_view key) {
  const json::value* value = message.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Copies the object out, since the checked message is const and the event must own its data. A
// member of another kind reads as missing and does not fail the message.
std::optional<json::object> optionalObject(const json::object& message, std::string_view key) {
  const json::value* value = message.if_contains(key);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return value->get_object();
}

// A count or byte position: none when the message lacks it or it is null; a number that is negative, not a
// whole number, not finite or beyond 64 bits makes the whole message malformed.
std::optional<std::int64_t> count(const json::object& message, std::string_view key) {
  const json::value* value = message.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  // Whole numbers in double form are accepted: 1e3 gives 1000, while 2.5 fails because trunc
  // changes it. The upper bound has to be tested before the cast, as converting a double outside
  // the range is undefined behaviour.
  if (value->is_double()) {
    const double number = value->get_double();
    // 2^63 is the first double beyond the 64-bit range; NaN fails every comparison.
    if (number >= 0 && number < 9223372036854775808.0 && std::trunc(number) == number) {
      return static_cast<std::int64_t>(number);
    }
  }
  throw PeerMessageError("invalid_peer_message",
                         "\"" + std::string(key) + "\" is not a whole number from 0 to 2^63 - 1");
}

void requireTrustedIdentity(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  if (!hasTrustedIdentity(checked, from)) {
    throw PeerMessageError("invalid_trusted_identity",
                           "The trust message does not carry the connection's identity");
  }
}

std::optional<PeerEvent> decodeManifestReceived(const CheckedPeerMessage& checked,
                                                const PeerSenderView& from) {
  auto event = fromPeer<TransferRequestDelivered>(from);
  event.taskId = text(checked.message, "taskId");
  return event;
}

std::optional<PeerEvent> decodeManifestRejected(const CheckedPeerMessage& checked,
                                                const PeerSenderView& from) {
  auto event = fromPeer<TransferUnavailable>(from);
  event.taskId = text(checked.message, "taskId");
  // Consumers find a reason here even when the peer sent none or one that is not a string; an
  // empty string is kept as sent.
  event.reason = optionalText(checked.message, "reason").value_or("manifest_rejected");
  return event;
}

std::optional<PeerEvent> decodeTransferResponse(const CheckedPeerMessage& checked,
                                                const PeerSenderView& from) {
  const json::object& m = checked.message;
  auto event = fromPeer<TransferResponse>(from);
  event.taskId = text(m, "taskId");
  const json::value* accepted = m.if_contains("accepted");
  // Only the JSON value true accepts. A missing member, 1 or "true" reads as a refusal, so a
  // malformed answer cannot start a transfer. The flag backgroundHttpRequested below is read the
  // same way.
  event.accepted = accepted != nullptr && accepted->is_bool() && accepted->get_bool();
  event.reason = optionalText(m, "reason");
  event.plan = member(m, "plan");
  event.directTcpV5 = optionalObject(m, "directTcpV5");
  event.backgroundHttpV1 = optionalObject(m, "backgroundHttpV1");
  const json::value* requested = m.if_contains("backgroundHttpRequested");
  event.backgroundHttpRequested = requested != nullptr && requested->is_bool() && requested->get_bool();
  return event;
}

std::optional<PeerEvent> decodeBackgroundHttpOffer(const CheckedPeerMessage& checked,
                                                   const PeerSenderView& from) {
  auto event = fromPeer<BackgroundHttpOfferReceived>(from);
  event.taskId = text(checked.message, "taskId");
  event.offer = member(checked.message, "offer");
  return event;
}

// Receipt and retry messages have the same two members and differ only in event type, so one
// template serves both table entries.
template <typename Event>
std::optional<PeerEvent> decodeReceipt(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  auto event = fromPeer<Event>(from);
  event.taskId = text(checked.message, "taskId");
  event.manifestDigest = text(checked.message, "manifestDigest");
  return event;
}

std::optional<PeerEvent> decodeReceiptAck(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  auto event = fromPeer<BackgroundHttpReceiptAck>(from);
  event.taskId = text(checked.message, "taskId");
  return event;
}

std::optional<PeerEvent> decodePlanUpdate(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  auto event = fromPeer<TransferPlanUpdate>(from);
  event.taskId = text(checked.message, "taskId");
  event.plan = member(checked.message, "plan");
  return event;
}

std::optional<PeerEvent> decodePlanRequest(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  auto event = fromPeer<TransferPlanRequest>(from);
  event.taskId = text(checked.message, "taskId");
  // A missing or null start stays none, but a negative or fractional one throws in count, and no
  // event is raised for the message.
  event.rangeStart = count(checked.message, "rangeStart");
  return event;
}

std::optional<PeerEvent> decodeSignal(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  auto event = fromPeer<Signal>(from);
  event.taskId = text(checked.message, "taskId");
  event.signal = member(checked.message, "signal");
  return event;
}

std::optional<PeerEvent> decodeTaskControl(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  auto event = fromPeer<TaskControl>(from);
  event.taskId = text(checked.message, "taskId");
  event.action = text(checked.message, "action");
  return event;
}

std::optional<PeerEvent> decodeTransferControl(const CheckedPeerMessage& checked,
                                               const PeerSenderView& from) {
  // Without a control object there is nothing to relay, so this message is refused instead of
  // passing on a null as the other decoders do.
  const json::value* control = checked.message.if_contains("control");
  if (control == nullptr || !control->is_object()) {
    throw PeerMessageError("invalid_transfer_control", "The transfer control is not an object");
  }
  auto event = fromPeer<TransferControl>(from);
  event.taskId = text(checked.message, "taskId");
  event.control = control->get_object();
  // These members are read from inside the control, not from the message around it. The type and
  // file identifier feed PeerEventQueue::coalescingKey: a checkpoint without "fileId" leaves
  // fileId empty and is therefore never merged with another.
  event.controlType = text(event.control, "type");
  event.fileId = text(event.control, "fileId");
  event.fileIndex = count(event.control, "fileIndex");
  event.offset = count(event.control, "offset");
  return event;
}

std::optional<PeerEvent> decodeSignatureRequest(const CheckedPeerMessage& checked,
                                                const PeerSenderView& from) {
  const json::object& m = checked.message;
  auto event = fromPeer<SignatureRequest>(from);
  event.taskId = text(m, "taskId");
  event.requestId = text(m, "requestId");
  event.kind = text(m, "kind");
  // The items are passed on unchecked, null when missing; whoever consumes the event has to
  // validate their shape. Only the two progress numbers are checked here.
  event.items = member(m, "items");
  event.progressOffset = count(m, "progressOffset");
  event.progressTotal = count(m, "progressTotal");
  return event;
}

std::optional<PeerEvent> decodeSignatureResponse(const CheckedPeerMessage& checked,
                                                 const PeerSenderView& from) {
  const json::object& m = checked.message;
  auto event = fromPeer<SignatureResponse>(from);
  event.taskId = text(m, "taskId");
  event.requestId = text(m, "requestId");
  event.kind = text(m, "kind");
  event.items = member(m, "items");
  return event;
}

std::optional<PeerEvent> decodeTrustGranted(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  // Comes before any event is built, so a grant that does not name the connection's own device key
  // throws and changes nothing.
  requireTrustedIdentity(checked, from);
  auto event = fromPeer<TrustGranted>(from);
  // The name and platform the hello proved, not the ones the message claims.
  event.name = from.name;
  event.platform = from.platform;
  event.folders = member(checked.message, "folders");
  return event;
}

std::optional<PeerEvent> decodeTrustRevoked(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  requireTrustedIdentity(checked, from);
  return fromPeer<TrustRevoked>(from);
}

std::optional<PeerEvent> decodePairingRequested(const CheckedPeerMessage&, const PeerSenderView& from) {
  // The message needs no members of its own: the identity to pair with is the one the connection
  // proved. Without both keys there would be nothing to record trust for.
  if (from.keys.identityPublicKey.empty() || from.keys.deviceKey.empty()) {
    throw PeerMessageError("invalid_pairing_identity",
                           "The pairing request comes from a peer without identity");
  }
  auto event = fromPeer<TrustPairingRequested>(from);
  event.name = from.name;
  event.platform = from.platform;
  return event;
}

// Needs no proven identity, so the keys in this event may be empty, unlike those of a pairing
// request.
std::optional<PeerEvent> decodePairingRejected(const CheckedPeerMessage&, const PeerSenderView& from) {
  return fromPeer<TrustPairingRejected>(from);
}

std::optional<PeerEvent> decodeTrustStateAck(const CheckedPeerMessage& checked, const PeerSenderView& from) {
  const std::optional<std::string> operation = optionalText(checked.message, "operation");
  // An empty optional differs from every string, so a missing operation fails this test as well.
  // The dereference below is therefore reached only with "grant" or "revoke".
  if (operation != "grant" && operation != "revoke") {
    throw PeerMessageError("invalid_trust_ack", "The trust acknowledgement names no known operation");
  }
  auto event = fromPeer<TrustStateAck>(from);
  event.operation = *operation;
  return event;
}

// A pong is a valid message that nobody needs to hear about. Its table entry keeps eventFor from
// refusing it as an unsupported type.
std::optional<PeerEvent> decodePong(const CheckedPeerMessage&, const PeerSenderView&) {
  return std::nullopt;
}

const std::unordered_map<std::string_view, EventDecoder>& eventDecoders() {
  // Built once, on the first call. The string_view keys point at string literals, which live as
  // long as the program; a key made from a temporary string would dangle.
  static const std::unordered_map<std::string_view, EventDecoder> decoders = {
      {"manifest_received", decodeManifestReceived},
      {"manifest_rejected", decodeManifestRejected},
      {"transfer_response", decodeTransferResponse},
      {"background_http_offer", decodeBackgroundHttpOffer},
      {"background_http_receipt", decodeReceipt<BackgroundHttpReceipt>},
      {"background_http_retry", decodeReceipt<BackgroundHttpRetry>},
      {"background_http_receipt_ack", decodeReceiptAck},
      {"transfer_plan_update", decodePlanUpdate},
      {"transfer_plan_request", decodePlanRequest},
      {"signal", decodeSignal},
      {"task_control", decodeTaskControl},
      {"transfer_control", decodeTransferControl},
      {"signature_request", decodeSignatureRequest},
      {"signature_response", decodeSignatureResponse},
      {"trust_granted", decodeTrustGranted},
      {"trust_revoked", decodeTrustRevoked},
      {"trust_pairing_requested", decodePairingRequested},
      {"trust_pairing_rejected", decodePairingRejected},
      {"trust_state_ack", decodeTrustStateAck},
      {"pong", decodePong},
  };
  return decoders;
}

}  // namespace

// Returns none for a valid message that raises no event, and throws for a type without a decoder.
// The types hello, hello_ack, transfer_offer and manifest_page are not in the table, so the caller
// has to deal with them before coming here. Exceptions from a decoder pass through.
std::optional<PeerEvent> PeerProtocol::eventFor(const CheckedPeerMessage& checked,
                                                const PeerSenderView& from) {
  const auto& decoders = eventDecoders();
  const auto found = decoders.find(checked.type);
  if (found == decoders.end()) {
    throw PeerMessageError("unsupported_message_type", "Unsupported message type: " + checked.type);
  }
  return found->second(checked, from);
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
  // Reason and plan are always written, as null when there is none. The members below appear only
  // when set, and decodeTransferResponse reads their absence as none or false, so both sides
  // agree.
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

// The start must not be negative, because the receiving side's count would then refuse the whole
// message.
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

// Both progress numbers have to be zero or more, for the same reason as the start of a plan
// request. The request identifier is what a signatureResponse repeats to name the request it
// answers.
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

// The device key must be that of the identity whose connection carries the message, or the
// receiver's requireTrustedIdentity refuses it. Name and platform travel along, but
// decodeTrustGranted takes those of the connection instead.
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

// Carries no identity, since the receiver takes the keys, name and platform from the connection.
json::object PeerProtocol::trustPairingRequested() {
  return {{"type", "trust_pairing_requested"}};
}

json::object PeerProtocol::trustPairingRejected() {
  return {{"type", "trust_pairing_rejected"}};
}

// The operation must be "grant" or "revoke"; decodeTrustStateAck throws on anything else.
json::object PeerProtocol::trustStateAck(const std::string& operation) {
  return {{"type", "trust_state_ack"}, {"operation", operation}};
}

// Puts the given value into the answer as it is, whatever its JSON kind, without reading it as a
// time.
json::object PeerProtocol::pong(const json::value& sentAt) {
  return {{"type", "pong"}, {"sentAt", sentAt}};
}

// Builds the offer header only. The files follow in separate manifestPage messages, and the file
// and page counts tell the receiver how many to expect. The digest is copied from the task, not
// computed here, so it must be set before the offer is made and match the pages sent later.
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
  // Room for exactly the six members below, so the object does not grow while it is filled; adjust
  // it when a member is added.
  page.reserve(6);
  page.emplace("type", "manifest_page");
  page.emplace("taskId", task.taskId);
  page.emplace("manifestDigest", task.manifestDigest);
  page.emplace("pageIndex", pageIndex);
  // The position of the page's first file in the whole manifest: page 0 starts at 0 and page 2 at
  // twice the page size. Pages count from zero.
  page.emplace("startIndex", pageIndex * TransferManifest::kPageSize);
  page.emplace("items", TransferManifest::page(task, pageIndex));
  return page;
}

json::object PeerProtocol::manifestReceived(const std::string& taskId, const std::string& manifestDigest) {
  return {{"type", "manifest_received"}, {"taskId", taskId}, {"manifestDigest", manifestDigest}};
}

// Takes the task identifier as a JSON value, so that a rejection can be built even when the
// identifier is not a string. The peer's decodeManifestRejected then reads it as empty.
json::object PeerProtocol::manifestRejected(const json::value& taskId, const std::string& reason) {
  return {{"type", "manifest_rejected"}, {"taskId", taskId}, {"reason", reason}};
}

// The origin stays empty and taskId unset, which marks the event as raised by this device and not
// tied to a task.
PeerEvent PeerProtocol::errorEvent(const std::string& code, const std::string& detail) {
  PeerErrorEvent event;
  event.code = code;
  event.detail = detail;
  return event;
}

// Returns true the first time a key and nonce pair is seen and false for a repeat. The time should
// come from a signature that has verified, because it decides how long the pair is kept.
bool NonceRegistry::remember(const std::string& publicKey, const std::string& nonce,
                             std::int64_t signedAtMillis, std::int64_t nowMillis) {
  forgetExpired(nowMillis);
  std::string key = publicKey;
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key.push_back('\0');
  key += nonce;
  if (!seen_.insert(key).second) return false;
  // Expiry counts from the signing time, not from arrival: a sender whose clock runs 5,000 ms
  // ahead has its nonce kept 5,000 ms longer, as long as that signature can verify. The key is
  // moved only now, after seen_ has stored its own copy.
  byExpiry_.emplace(signedAtMillis + PeerProtocol::kSignatureWindowMillis, std::move(key));
  return true;
}

// Both containers hold the same keys and must be emptied together. A leftover in seen_ alone would
// never expire and would refuse its nonce for good.
void NonceRegistry::clear() {
  seen_.clear();
  byExpiry_.clear();
}

void NonceRegistry::forgetExpired(std::int64_t nowMillis) {
  // A signature older than the window no longer verifies, so its nonce cannot be replayed any more.
  while (!byExpiry_.empty() && byExpiry_.begin()->first < nowMillis) {
    // The key is still owned by the byExpiry_ entry, so it has to be erased from seen_ before that
    // entry is destroyed. The loop can stop at the first entry still in time because entries are
    // sorted by expiry; one that expires exactly now is kept.
    seen_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

}  // namespace marrobel::peer
