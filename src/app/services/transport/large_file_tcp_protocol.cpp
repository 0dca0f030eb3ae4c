/*
 * Converts transfer offers, handshakes and record payloads to bytes and back, and throws
 * FormatError for input that breaks the format. The sender builds a handshake from the offered key
 * and the task identifier; the receiver parses the fixed-size header first to learn the identifier
 * length, then verifies the authenticator over the bytes it received. After that come records: a
 * 12-byte header with length and sequence number, then a payload whose first byte is its kind.
 * Nothing is remembered between calls, so the caller supplies the key and the expected sequence
 * number.
 */
#include "app/services/transport/large_file_tcp_protocol.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <boost/json/value.hpp>

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {
namespace {

constexpr std::uint8_t kMagic[4] = {'M', 'R', 'B', 'L'};

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The key text in either base64 alphabet, padded or not, to bytes.
Bytes decodeOfferKey(std::string_view text) {
  std::string normalised(text);
  // The URL alphabet differs from the standard one only in '-' for '+' and '_' for '/', so after
  // these two swaps one decoder serves both.
  std::replace(normalised.begin(), normalised.end(), '-', '+');
  std::replace(normalised.begin(), normalised.end(), '_', '/');
  if (normalised.find('=') == std::string::npos) {
    // Four characters carry three bytes, so unpadded text leaves a remainder of 0, 2 or 3; a
    // single left-over character cannot hold a byte. A 32-byte key has 43 characters, 43 % 4 = 3,
    // and gets one '='. Text that already contains '=' goes to the decoder unchanged.
    if (normalised.size() % 4 == 1) throw FormatError("invalid_base64");
    while (normalised.size() % 4 != 0) normalised.push_back('=');
  }
  auto decoded = base64Decode(normalised);
  if (!decoded) throw FormatError("invalid_base64");
  return std::move(*decoded);
}

}  // namespace

// ---- Offer ----

boost::json::object LargeFileTcpOffer::toJson() const {
  boost::json::object json;
  json["port"] = port;
  json["key"] = base64UrlEncode(key);
  return json;
}

LargeFileTcpOffer LargeFileTcpOffer::fromJson(const boost::json::object& json) {
  const auto* port = json.if_contains("port");
  const auto* key = json.if_contains("key");
  std::int64_t portValue = 0;
  if (port == nullptr) throw FormatError("invalid_large_file_tcp_offer");
  if (port->is_int64()) {
    portValue = port->as_int64();
  } else if (port->is_uint64()) {
    // Anything above 65535 becomes 65536, which the range check below refuses; casting a huge
    // unsigned value directly could turn it negative.
    portValue = port->as_uint64() > 65535 ? 65536 : static_cast<std::int64_t>(port->as_uint64());
  } else if (port->is_double()) {
    const double d = port->as_double();
    // Converting a double that does not fit the integer type is undefined, so NaN, infinities and
    // out-of-range values must be refused before the cast. A fraction is dropped: 8080.7 gives
    // port 8080.
    if (!std::isfinite(d) || d < 1 || d >= 65536) throw FormatError("invalid_large_file_tcp_offer");
    portValue = static_cast<std::int64_t>(std::trunc(d));
  } else {
    throw FormatError("invalid_large_file_tcp_offer");
  }
  if (portValue < 1 || portValue > 65535 || key == nullptr || !key->is_string()) {
    throw FormatError("invalid_large_file_tcp_offer");
  }
  LargeFileTcpOffer offer;
  offer.port = static_cast<int>(portValue);
  offer.key = decodeOfferKey(std::string_view(key->as_string()));
  if (offer.key.size() != kLargeFileTcpKeyBytes) throw FormatError("invalid_large_file_tcp_key");
  return offer;
}

// ---- Send failure and recoverability ----

LargeFileTcpSendException::LargeFileTcpSendException(std::exception_ptr cause, std::int64_t bytesSent,
                                                     bool connected)
    : MarrobelError(errorText(cause)),
      message_(errorText(cause)),
      bytesSent_(bytesSent),
      connected_(connected),
      cause_(std::move(cause)) {}

// Decides by dynamic type: socket errors and timeouts count, a platform error counts only if its
// text mentions a transport word, and a send exception is judged by the cause it wraps. Whatever
// matches none of these is not recoverable.
bool isRecoverableTransferTransportError(const std::exception& error) {
  if (dynamic_cast<const SocketError*>(&error) != nullptr) return true;
  if (dynamic_cast<const TimeoutError*>(&error) != nullptr) return true;
  if (const auto* platform = dynamic_cast<const PlatformError*>(&error)) {
    // The words below are lower case, so the text is folded first. A missing message counts as
    // empty, leaving the code to decide.
    const std::string text = lowerCase(platform->code() + " " + platform->message().value_or(""));
    for (const char* needle : {"datachannel", "data_channel", "peerconnection", "peer_connection", "webrtc",
                               "network", "socket", "connection"}) {
      if (text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  if (const auto* send = dynamic_cast<const LargeFileTcpSendException*>(&error)) {
    // Goes through the exception_ptr overload, so send exceptions nested in one another are
    // unwrapped until another type decides. Without a cause the answer is false.
    return send->cause() ? isRecoverableTransferTransportError(send->cause()) : false;
  }
  return false;
}

bool isRecoverableTransferTransportError(std::exception_ptr error) {
  // std::rethrow_exception needs a non-null pointer, so an empty one has to be answered here.
  // Rethrowing is the way to reach the object behind the pointer.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isRecoverableTransferTransportError(e);
  } catch (...) {
    return false;
  }
}

// ---- SHA-256 text ----

std::string encodeLargeFileTcpSha256(ByteSpan digest) {
  return toHex(digest);
}

Bytes decodeLargeFileTcpSha256(std::string_view hex) {
  // The finish and receipt encoders copy 32 bytes from the result without a test of their own, so
  // they depend on this length check.
  if (hex.size() != 64) throw FormatError("invalid_sha256");
  auto raw = fromHex(hex);
  if (!raw) throw FormatError("invalid_sha256");
  return std::move(*raw);
}

// ---- Handshake ----

Bytes largeFileTcpAuthenticator(ByteSpan key, ByteSpan header, ByteSpan taskIdBytes) {
  // The one-shot HMAC call takes a single contiguous message, so header and identifier are joined
  // first. Version, identifier length and nonce are thereby covered by the authenticator too.
  Bytes message;
  message.reserve(header.size() + taskIdBytes.size());
  message.insert(message.end(), header.begin(), header.end());
  message.insert(message.end(), taskIdBytes.begin(), taskIdBytes.end());
  // Sized for the largest digest OpenSSL produces; HMAC reports the real length, 32 bytes for
  // SHA-256, and the resize below trims the rest.
  Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), mac.data(),
           &length) == nullptr) {
    throw StateError("HMAC-SHA-256 failed");
  }
  mac.resize(length);
  return mac;
}

// Layout: magic at 0, version at 4, identifier length at 6, nonce at 8, identifier at 24, then the
// 32-byte authenticator. A 36-byte identifier gives 24 + 36 + 32 = 92 bytes.
Bytes buildLargeFileTcpHandshake(ByteSpan key, std::string_view taskId, ByteSpan nonce) {
  if (taskId.empty() || taskId.size() > kLargeFileTcpMaxTaskIdBytes) {
    throw FormatError("invalid_large_file_tcp_task_id");
  }
  if (nonce.size() != kLargeFileTcpNonceBytes) throw ArgumentError("nonce", "must be 16 bytes");
  Bytes out(kLargeFileTcpHandshakeHeaderBytes);
  std::memcpy(out.data(), kMagic, 4);
  putU16(out.data() + 4, kLargeFileTcpVersion);
  putU16(out.data() + 6, static_cast<std::uint16_t>(taskId.size()));
  std::memcpy(out.data() + 8, nonce.data(), kLargeFileTcpNonceBytes);
  // Must be computed while out holds only the 24-byte header. Once the identifier is appended, the
  // bytes hashed would no longer be those the verifier hashes.
  const Bytes mac = largeFileTcpAuthenticator(key, ByteSpan(out), asBytes(taskId));
  out.insert(out.end(), taskId.begin(), taskId.end());
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

Bytes buildLargeFileTcpHandshake(ByteSpan key, std::string_view taskId) {
  // Repeats the check of the other overload so that a bad identifier fails before random bytes are
  // drawn.
  if (taskId.empty() || taskId.size() > kLargeFileTcpMaxTaskIdBytes) {
    throw FormatError("invalid_large_file_tcp_task_id");
  }
  return buildLargeFileTcpHandshake(key, taskId, secureRandomBytes(kLargeFileTcpNonceBytes));
}

std::size_t parseLargeFileTcpHandshakeHeader(ByteSpan header) {
  // The size test comes first, and short-circuit evaluation then keeps the reads at offsets 0, 4
  // and 6 inside the buffer.
  if (header.size() != kLargeFileTcpHandshakeHeaderBytes || std::memcmp(header.data(), kMagic, 4) != 0 ||
      getU16(header.data() + 4) != kLargeFileTcpVersion) {
    throw FormatError("invalid_large_file_tcp_handshake");
  }
  const std::size_t length = getU16(header.data() + 6);
  // The length is still only the peer's claim at this point, so the limit bounds how many bytes
  // the caller goes on to read.
  if (length < 1 || length > kLargeFileTcpMaxTaskIdBytes)
    throw FormatError("invalid_large_file_tcp_handshake");
  return length;
}

bool verifyLargeFileTcpHandshake(ByteSpan key, std::string_view expectedTaskId, ByteSpan header,
                                 ByteSpan taskIdBytes, ByteSpan authenticator) {
  if (!isValidUtf8(taskIdBytes)) return false;
  // Computed over the received identifier, not the expected one. A peer with the right key but
  // another task's identifier therefore passes the authenticator check and fails the identifier
  // check.
  const Bytes expected = largeFileTcpAuthenticator(key, header, taskIdBytes);
  // Both checks always run, so the time taken does not tell which one failed.
  const bool macOk = constantTimeEquals(ByteSpan(expected), authenticator);
  const bool idOk = asText(taskIdBytes) == expectedTaskId;
  return macOk && idOk;
}

// ---- Records ----

void encodeLargeFileTcpRecordHeader(std::uint8_t* out, std::uint32_t length, std::uint64_t sequence) {
  // Writes 4 + 8 = 12 bytes with no bounds check; the caller must provide that room.
  putU32(out, length);
  putU64(out + 4, sequence);
}

LargeFileTcpRecordHeader parseLargeFileTcpRecordHeader(ByteSpan header, std::uint64_t expectedSequence) {
  if (header.size() != kLargeFileTcpRecordHeaderBytes)
    throw FormatError("invalid_large_file_tcp_record_header");
  LargeFileTcpRecordHeader result{getU32(header.data()), getU64(header.data() + 4)};
  // The sequence number must match exactly, so a repeated, skipped or misaligned record is noticed
  // at its header, before its payload is used.
  if (result.sequence != expectedSequence || result.length == 0 ||
      result.length > kLargeFileTcpMaxPayloadBytes) {
    throw FormatError("invalid_large_file_tcp_record_header");
  }
  return result;
}

Bytes encodeLargeFileTcpReady(std::uint32_t maxFilesInFlight, std::uint64_t windowBytes) {
  // One kind byte, four for the file limit and eight for the window.
  Bytes out(13);
  out[0] = static_cast<std::uint8_t>(LargeFileTcpRecordKind::ready);
  putU32(out.data() + 1, maxFilesInFlight);
  putU64(out.data() + 5, windowBytes);
  return out;
}

Bytes encodeLargeFileTcpStart(std::uint32_t fileIndex, std::uint64_t offset, std::uint64_t size) {
  // One kind byte, four for the index, and eight each for offset and size. The receiver expects
  // data from offset up to size: offset 40 with size 100 means 60 bytes follow.
  Bytes out(21);
  out[0] = static_cast<std::uint8_t>(LargeFileTcpRecordKind::start);
  putU32(out.data() + 1, fileIndex);
  putU64(out.data() + 5, offset);
  putU64(out.data() + 13, size);
  return out;
}

Bytes encodeLargeFileTcpFinish(std::string_view sha256Hex) {
  // The digest travels as 32 raw bytes, not 64 hex digits, hence 1 + 32 = 33 bytes here and 1 + 4
  // + 32 = 37 in a receipt.
  const Bytes digest = decodeLargeFileTcpSha256(sha256Hex);
  Bytes out(33);
  out[0] = static_cast<std::uint8_t>(LargeFileTcpRecordKind::finish);
  std::memcpy(out.data() + 1, digest.data(), 32);
  return out;
}

Bytes encodeLargeFileTcpReceipt(std::uint32_t fileIndex, std::string_view sha256Hex) {
  const Bytes digest = decodeLargeFileTcpSha256(sha256Hex);
  Bytes out(37);
  out[0] = static_cast<std::uint8_t>(LargeFileTcpRecordKind::receipt);
  putU32(out.data() + 1, fileIndex);
  std::memcpy(out.data() + 5, digest.data(), 32);
  return out;
}

Bytes encodeLargeFileTcpError(std::string_view text) {
  const std::string_view cut = truncateUtf8(text, kLargeFileTcpMaxErrorTextBytes);
  Bytes out;
  out.reserve(1 + cut.size());
  out.push_back(static_cast<std::uint8_t>(LargeFileTcpRecordKind::error));
  out.insert(out.end(), cut.begin(), cut.end());
  return out;
}

Bytes encodeLargeFileTcpSignal(LargeFileTcpRecordKind kind) {
  return Bytes{static_cast<std::uint8_t>(kind)};
}

LargeFileTcpReady parseLargeFileTcpReady(ByteSpan payload) {
  // The exact size is tested before the fields are read, which keeps the reads at fixed offsets in
  // bounds.
  if (payload.size() != 13 || !isLargeFileTcpKind(payload, LargeFileTcpRecordKind::ready)) {
    throw FormatError("large_file_tcp_connection_not_ready");
  }
  LargeFileTcpReady ready{getU32(payload.data() + 1), getU64(payload.data() + 5)};
  // The receiver may announce lower limits than these constants but not higher ones. Zero is
  // refused because it would leave room for nothing.
  if (ready.maxFilesInFlight < 1 || ready.maxFilesInFlight > kLargeFileTcpMaxFilesInFlight ||
      ready.windowBytes < 1 || ready.windowBytes > kLargeFileTcpWindowBytes) {
    throw FormatError("invalid_large_file_tcp_window");
  }
  return ready;
}

LargeFileTcpStart parseLargeFileTcpStart(ByteSpan payload) {
  if (payload.size() != 21 || !isLargeFileTcpKind(payload, LargeFileTcpRecordKind::start)) {
    throw FormatError("invalid_large_file_tcp_start_record");
  }
  LargeFileTcpStart start{getU32(payload.data() + 1), getU64(payload.data() + 5),
                          getU64(payload.data() + 13)};
  // Equality is allowed: a file that is already complete sends no data and goes straight to
  // finish. The check also keeps the unsigned size - offset from wrapping in the session loop.
  if (start.size < start.offset) throw FormatError("invalid_large_file_tcp_start");
  return start;
}

LargeFileTcpReceipt parseLargeFileTcpReceipt(ByteSpan payload) {
  if (payload.size() != 37 || !isLargeFileTcpKind(payload, LargeFileTcpRecordKind::receipt)) {
    throw FormatError("unexpected_large_file_tcp_response");
  }
  return {getU32(payload.data() + 1), toHex(payload.subspan(5, 32))};
}

// ---- UTF-8 ----

std::string_view truncateUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // The text is longer than maxBytes here, so text[cut] is in bounds. For the bytes 61 C3 A9 and a
  // limit of 2, text[2] is the continuation byte A9, cut drops to 1 where the lead byte C3 stops
  // it, and only 61 remains.
  std::size_t cut = maxBytes;
  // Step back over continuation bytes so the cut lands before the lead byte of a split character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool isValidUtf8(ByteSpan bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t codePoint = 0;
    // C0 and C1 could only start overlong two-byte forms and are left out of the range, so the
    // overlong test below needs only the three- and four-byte cases. Stray continuation bytes and
    // F5 upwards end in the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      codePoint = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      codePoint = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    // The character needs extra + 1 bytes. With n = 6, i = 4 and extra = 2, only two bytes are
    // left where three are needed, so 2 <= 2 rejects it.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t cc = bytes[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts as 2, becomes 2 * 64 + 2 = 130, then
      // 130 * 64 + 44 = 8364, which is U+20AC.
      codePoint = (codePoint << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if ((extra == 2 && codePoint < 0x800) || (extra == 3 && codePoint < 0x10000) || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace marrobel::transport
