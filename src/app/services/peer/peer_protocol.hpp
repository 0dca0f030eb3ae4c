#pragma once

// The message layer of peer connections, without sockets: the envelope, the checks every received message
// passes before it is acted on, the events that received messages become, the replay memory, and the
// builders of every message this device sends. Pure functions over JSON, so they are tested on their own.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/services/identity/device_identity_service.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/utils/time.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::models {
struct TransferTask;
}  // namespace marrobel::models

namespace marrobel::peer {

// A peer that discovery does not know, reached at a given address and port; it must prove the given key.
struct KnownEndpoint {
  std::string address;
  int port = 0;
  std::string identityPublicKey;
};

// A received message that cannot be acted on. `code` is the snake-case code of the local error event,
// what() its detail text.
class PeerMessageError : public std::runtime_error {
 public:
  PeerMessageError(std::string code, const std::string& detail)
      : std::runtime_error(detail), code_(std::move(code)) {}
  explicit PeerMessageError(const std::string& code) : PeerMessageError(code, code) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The verified identity of one connection, as its accepted hello proved it (both empty before).
struct PeerConnectionKeys {
  std::string deviceKey;
  std::string identityPublicKey;
};

// What the checks found out about a received message.
struct CheckedPeerMessage {
  boost::json::object message;
  std::string type;  // empty when "type" is not a string
  std::optional<VerifiedDeviceSignature> signature;
  std::int64_t signedAtMillis = 0;  // meaningful only when signed
  std::string claimedPublicKey;     // the message's sanitised "identityPublicKey"
};

// The sender of a message as the connection knows it: the events carry these members.
struct PeerSenderView {
  std::string instanceId;
  std::string name = "Unnamed device";
  std::string platform = "unknown";
  PeerConnectionKeys keys;
};

struct PeerProtocol {
  static constexpr std::string_view kService = "marrobel-peer";
  static constexpr int kVersion = 1;
  // Larger messages are refused (read to their end and dropped; the connection stays open).
  static constexpr std::size_t kMaxMessageBytes = 1'048'576;
  // How far a signature time may lie from this device's clock.
  static constexpr std::int64_t kSignatureWindowMillis = 300'000;

  // "service" is "marrobel-peer" and "protocolVersion" the integer 1.
  static bool isPeerProtocol(const boost::json::object& message);
  // Control characters removed, trimmed, at most 64 UTF-16 code units; the fallback when not a string or
  // empty.
  static std::string sanitizeName(const boost::json::value* value, std::string_view fallback);
  // The trimmed text when it is 16 to 128 base64url characters, else empty.
  static std::string sanitizeDeviceKey(const boost::json::value* value);
  // The trimmed text when it decodes to a 32-byte key, else empty.
  static std::string sanitizePublicKey(const boost::json::value* value);
  static bool isValidUtf8(std::string_view text);

  // {"service", "protocolVersion", ...message}: a member of the message named "service" or
  // "protocolVersion" replaces the envelope's.
  static boost::json::object envelope(const boost::json::object& message, int protocolVersion);
  // The same from a message the caller gives up: its members move into the envelope without being copied.
  static boost::json::object envelope(boost::json::object&& message, int protocolVersion);
  // The text written on the wire: the signed envelope as compact JSON in member order.
  static std::string signedText(const DeviceIdentityService& identity, const boost::json::object& message,
                                int protocolVersion);
  // The same from a message the caller gives up: enveloped and signed in place, serialized once.
  static std::string signedText(const DeviceIdentityService& identity, boost::json::object&& message,
                                int protocolVersion);
  // The same with a given signing time, for workers that sign a share of a large offer.
  static std::string signedText(const DeviceIdentityService& identity, boost::json::object&& message,
                                int protocolVersion, std::int64_t signedAt);

  // The checks before a message is acted on, in this order: UTF-8 (binary frames), size, JSON object,
  // protocol, signature, the identity the message claims, the identity of the connection. Every hello or
  // hello_ack must be signed by the key it announces: all instances of this system sign. Throws
  // PeerMessageError. Replay is checked by the caller with a NonceRegistry.
  static CheckedPeerMessage check(std::string_view data, bool binary, bool tooLarge,
                                  const PeerConnectionKeys& connection, DateTime now);

  // The event a message of any type but hello, hello_ack, transfer_offer, manifest_page and ping becomes;
  // none for pong. Throws PeerMessageError for a failed condition or an unknown type. Every event from a peer
  // carries the connection's verified keys.
  // Numbers are converted here, once: a count that is negative, fractional, not finite or beyond 64 bits
  // makes the message malformed ("invalid_peer_message").
  static std::optional<PeerEvent> eventFor(const CheckedPeerMessage& checked, const PeerSenderView& from);

  // Message builders: the members after "type", in the wire order.
  static boost::json::object transferResponse(const std::string& taskId, bool accepted,
                                              const std::optional<std::string>& reason,
                                              const boost::json::value& plan,
                                              const std::optional<boost::json::object>& directTcp,
                                              const std::optional<boost::json::object>& backgroundHttp,
                                              bool backgroundHttpRequested);
  static boost::json::object transferPlanUpdate(const std::string& taskId, const boost::json::value& plan);
  static boost::json::object transferPlanRequest(const std::string& taskId, std::int64_t rangeStart);
  static boost::json::object taskControl(const std::string& taskId, const std::string& action);
  static boost::json::object transferControl(const std::string& taskId, const boost::json::object& control);
  static boost::json::object signal(const std::string& taskId, const boost::json::object& signal);
  static boost::json::object signatureRequest(const std::string& taskId, const std::string& requestId,
                                              const std::string& kind, const boost::json::array& items,
                                              std::int64_t progressOffset, std::int64_t progressTotal);
  static boost::json::object signatureResponse(const std::string& taskId, const std::string& requestId,
                                               const std::string& kind, const boost::json::array& items);
  static boost::json::object backgroundHttpOffer(const std::string& taskId, const boost::json::object& offer);
  static boost::json::object backgroundHttpReceipt(const std::string& taskId,
                                                   const std::string& manifestDigest);
  static boost::json::object backgroundHttpRetry(const std::string& taskId,
                                                 const std::string& manifestDigest);
  static boost::json::object backgroundHttpReceiptAck(const std::string& taskId);
  static boost::json::object trustGranted(const std::string& deviceKey, const std::string& name,
                                          const std::string& platform, const boost::json::array& folders);
  static boost::json::object trustRevoked(const std::string& deviceKey);
  static boost::json::object trustPairingRequested();
  static boost::json::object trustPairingRejected();
  static boost::json::object trustStateAck(const std::string& operation);
  static boost::json::object pong(const boost::json::value& sentAt);

  // The offer of a locked task: {"type": "transfer_offer", "task": header}.
  static boost::json::object transferOffer(const TransferTask& task, const std::string& senderName,
                                           const std::string& senderInstanceId);
  static boost::json::object manifestPage(const TransferTask& task, std::int64_t pageIndex);
  static boost::json::object manifestReceived(const std::string& taskId, const std::string& manifestDigest);
  static boost::json::object manifestRejected(const boost::json::value& taskId, const std::string& reason);

  // The local error event.
  static PeerEvent errorEvent(const std::string& code, const std::string& detail);
};

// Nonces of signed messages, remembered per signing key across all connections, so that a message captured
// on one connection cannot be replayed on another. A nonce is forgotten once its signature time has left the
// window in which a signature verifies at all, which keeps the memory bounded.
class NonceRegistry {
 public:
  // False when the key has already used the nonce within the window.
  bool remember(const std::string& publicKey, const std::string& nonce, std::int64_t signedAtMillis,
                std::int64_t nowMillis);
  std::size_t size() const { return seen_.size(); }
  void clear();

 private:
  void forgetExpired(std::int64_t nowMillis);

  std::unordered_set<std::string> seen_;
  std::multimap<std::int64_t, std::string> byExpiry_;
};

}  // namespace marrobel::peer
