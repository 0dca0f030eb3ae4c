#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {

// The direct-TCP wire format shared by the server (receiving side) and the client (sending side): the offer,
// the authenticated handshake, the record framing and every record payload. Pure functions over bytes; the
// socket halves live in large_file_tcp_server / large_file_tcp_client.

inline constexpr std::uint16_t kLargeFileTcpVersion = 4;
inline constexpr std::size_t kLargeFileTcpHandshakeHeaderBytes = 24;
inline constexpr std::size_t kLargeFileTcpNonceBytes = 16;
inline constexpr std::size_t kLargeFileTcpKeyBytes = 32;
inline constexpr std::size_t kLargeFileTcpAuthenticatorBytes = 32;
inline constexpr std::size_t kLargeFileTcpMaxTaskIdBytes = 1024;
inline constexpr std::size_t kLargeFileTcpRecordHeaderBytes = 12;
// A record payload is the kind byte plus at most 4 MiB.
inline constexpr std::size_t kLargeFileTcpMaxChunkBytes = 4194304;
inline constexpr std::size_t kLargeFileTcpMaxPayloadBytes = kLargeFileTcpMaxChunkBytes + 1;
inline constexpr std::uint32_t kLargeFileTcpMaxFilesInFlight = 8;
inline constexpr std::uint64_t kLargeFileTcpWindowBytes = 33554432;
// The writer waits for the network at least once per this many unflushed bytes.
inline constexpr std::uint64_t kLargeFileTcpFlushThresholdBytes = 16777216;
inline constexpr std::size_t kLargeFileTcpMaxErrorTextBytes = 1024;

inline constexpr std::chrono::seconds kLargeFileTcpHandshakeTimeout{5};
inline constexpr std::chrono::seconds kLargeFileTcpReadyTimeout{20};
inline constexpr std::chrono::seconds kLargeFileTcpAckStallLimit{300};
inline constexpr std::chrono::milliseconds kLargeFileTcpStallTick{100};

inline constexpr std::string_view kLargeFileTcpSocketClosed = "large file TCP socket closed";
inline constexpr std::string_view kLargeFileTcpClientClosed = "large file TCP client is closed";
inline constexpr std::string_view kLargeFileSourceEndedEarly = "large file source ended early";
inline constexpr std::string_view kResumeHashCanceled = "resume hash canceled";
inline constexpr std::string_view kLargeFileTcpAckTimeout =
    "The receiver did not acknowledge in time. Resume from the task.";

enum class LargeFileTcpRecordKind : std::uint8_t {
  data = 1,
  finish = 2,
  receipt = 3,
  error = 4,
  ready = 5,
  start = 6,
  end = 7,
  endAck = 8,
  pack = 9,
  packAck = 10,
};

// What the receiving device offers the sender: a port and the listener's 32-byte HMAC key.
struct LargeFileTcpOffer {
  int port = 0;
  Bytes key;

  // {"port", "key"} with the key in unpadded base64url (43 characters).
  boost::json::object toJson() const;
  // Raises FormatError "invalid_large_file_tcp_offer", "invalid_large_file_tcp_key" or "invalid_base64".
  static LargeFileTcpOffer fromJson(const boost::json::object& json);
};

// A failed direct-TCP send: the cause's text, the file bytes this call handed to the connection, whether the
// connection had been established, and the cause itself.
class LargeFileTcpSendException : public MarrobelError {
 public:
  LargeFileTcpSendException(std::exception_ptr cause, std::int64_t bytesSent, bool connected);
  const std::string& message() const { return message_; }
  std::int64_t bytesSent() const { return bytesSent_; }
  bool connected() const { return connected_; }
  std::exception_ptr cause() const { return cause_; }

 private:
  std::string message_;
  std::int64_t bytesSent_;
  bool connected_;
  std::exception_ptr cause_;
};

// Whether a failure is a transport failure that a reconnection can mend.
bool isRecoverableTransferTransportError(const std::exception& error);
bool isRecoverableTransferTransportError(std::exception_ptr error);

// ---- SHA-256 text helpers ----
std::string encodeLargeFileTcpSha256(ByteSpan digest);
// 64 hex digits of either case to 32 bytes; anything else raises FormatError("invalid_sha256").
Bytes decodeLargeFileTcpSha256(std::string_view hex);

// ---- Handshake ----
// Header, task identifier and HMAC-SHA-256 authenticator as one buffer. Raises
// FormatError("invalid_large_file_tcp_task_id") for an empty identifier or one above 1024 UTF-8 bytes.
Bytes buildLargeFileTcpHandshake(ByteSpan key, std::string_view taskId, ByteSpan nonce);
// The same with a fresh random nonce.
Bytes buildLargeFileTcpHandshake(ByteSpan key, std::string_view taskId);
// Checks the 24-byte header and gives the identifier length; FormatError("invalid_large_file_tcp_handshake").
std::size_t parseLargeFileTcpHandshakeHeader(ByteSpan header);
// HMAC-SHA-256 over the header followed by the identifier bytes.
Bytes largeFileTcpAuthenticator(ByteSpan key, ByteSpan header, ByteSpan taskIdBytes);
// Whether the identifier is exactly the expected one (strict UTF-8) and the authenticator matches, compared
// in constant time. Whether the listener already had its session is the server's own check.
bool verifyLargeFileTcpHandshake(ByteSpan key, std::string_view expectedTaskId, ByteSpan header,
                                 ByteSpan taskIdBytes, ByteSpan authenticator);

// ---- Records ----
struct LargeFileTcpRecordHeader {
  std::uint32_t length = 0;
  std::uint64_t sequence = 0;
};
void encodeLargeFileTcpRecordHeader(std::uint8_t* out, std::uint32_t length, std::uint64_t sequence);
// Raises FormatError("invalid_large_file_tcp_record_header") unless the sequence is the expected one and the
// length is 1 to 4194305.
LargeFileTcpRecordHeader parseLargeFileTcpRecordHeader(ByteSpan header, std::uint64_t expectedSequence);

struct LargeFileTcpReady {
  std::uint32_t maxFilesInFlight = 0;
  std::uint64_t windowBytes = 0;
};
struct LargeFileTcpStart {
  std::uint32_t fileIndex = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
struct LargeFileTcpReceipt {
  std::uint32_t fileIndex = 0;
  std::string sha256;  // lowercase hex
};

Bytes encodeLargeFileTcpReady(std::uint32_t maxFilesInFlight = kLargeFileTcpMaxFilesInFlight,
                              std::uint64_t windowBytes = kLargeFileTcpWindowBytes);
Bytes encodeLargeFileTcpStart(std::uint32_t fileIndex, std::uint64_t offset, std::uint64_t size);
Bytes encodeLargeFileTcpFinish(std::string_view sha256Hex);
Bytes encodeLargeFileTcpReceipt(std::uint32_t fileIndex, std::string_view sha256Hex);
// Kind byte and the text, cut to at most 1024 bytes at a UTF-8 character boundary.
Bytes encodeLargeFileTcpError(std::string_view text);
// A one-byte payload (end, endAck, packAck).
Bytes encodeLargeFileTcpSignal(LargeFileTcpRecordKind kind);

// The kind of a payload (its first byte, 0 for an empty payload).
inline std::uint8_t largeFileTcpKindByte(ByteSpan payload) {
  return payload.empty() ? 0 : payload[0];
}
inline bool isLargeFileTcpKind(ByteSpan payload, LargeFileTcpRecordKind kind) {
  return largeFileTcpKindByte(payload) == static_cast<std::uint8_t>(kind);
}

// Client side: "large_file_tcp_connection_not_ready" unless a 13-byte ready, "invalid_large_file_tcp_window"
// for limits outside 1..8 files or 1..33554432 bytes.
LargeFileTcpReady parseLargeFileTcpReady(ByteSpan payload);
// Server side: the payload must be a 21-byte start; "invalid_large_file_tcp_start" when size < offset.
LargeFileTcpStart parseLargeFileTcpStart(ByteSpan payload);
// The payload must be a 37-byte receipt.
LargeFileTcpReceipt parseLargeFileTcpReceipt(ByteSpan payload);

// The text at most maxBytes long, cut so that no UTF-8 character is split.
std::string_view truncateUtf8(std::string_view text, std::size_t maxBytes);
bool isValidUtf8(ByteSpan bytes);

}  // namespace marrobel::transport
