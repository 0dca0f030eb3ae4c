// The direct-TCP wire format from both ends: the handshake the listener reads, the record stream either side
// reads (headers with their sequence, then each payload as the receiving or the sending side decodes it),
// and the offer JSON. The socket halves only move these bytes; the decoding is the same functions.
//
// Input: one selector byte, then the bytes. Selector % 4: 0 handshake (as the listener), 1 records read by
// the receiving side, 2 records read by the sending side, 3 an offer (JSON).

#include <cstdint>
#include <string>

#include "app/services/transport/large_file_tcp_protocol.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "fuzz_support.hpp"

#include "app/services/transport/imports.hpp"

namespace json = boost::json;
using namespace marrobel;
using namespace marrobel::transport;

namespace {

const Bytes kKey(kLargeFileTcpKeyBytes, 0x5a);
const Bytes kNonce(kLargeFileTcpNonceBytes, 0x01);

void handshake(ByteSpan bytes) {
  if (bytes.size() < kLargeFileTcpHandshakeHeaderBytes) return;
  const ByteSpan header = bytes.first(kLargeFileTcpHandshakeHeaderBytes);
  std::size_t idLength = 0;
  try {
    idLength = parseLargeFileTcpHandshakeHeader(header);
  } catch (const FormatError&) {
    return;
  }
  FUZZ_CHECK(idLength >= 1 && idLength <= kLargeFileTcpMaxTaskIdBytes);
  const ByteSpan rest = bytes.subspan(kLargeFileTcpHandshakeHeaderBytes);
  if (rest.size() < idLength + kLargeFileTcpAuthenticatorBytes) return;
  const ByteSpan id = rest.first(idLength);
  const ByteSpan authenticator = rest.subspan(idLength, kLargeFileTcpAuthenticatorBytes);
  // Only the key holder can build a handshake that verifies: the one a forger sends does not, unless it is
  // a true handshake for this key, which the check below builds itself.
  const bool verified = verifyLargeFileTcpHandshake(kKey, asText(id), header, id, authenticator);
  const Bytes expected = largeFileTcpAuthenticator(kKey, header, id);
  FUZZ_CHECK(verified == (constantTimeEquals(expected, authenticator) && isValidUtf8(id)));
  // A handshake built from the identifier parses back to it.
  if (isValidUtf8(id)) {
    const Bytes built = buildLargeFileTcpHandshake(kKey, asText(id), kNonce);
    const ByteSpan builtHeader = ByteSpan(built).first(kLargeFileTcpHandshakeHeaderBytes);
    FUZZ_CHECK(parseLargeFileTcpHandshakeHeader(builtHeader) == idLength);
    FUZZ_CHECK(verifyLargeFileTcpHandshake(
        kKey, asText(id), builtHeader, ByteSpan(built).subspan(kLargeFileTcpHandshakeHeaderBytes, idLength),
        ByteSpan(built).subspan(kLargeFileTcpHandshakeHeaderBytes + idLength)));
  }
}

void receivingSideRecord(ByteSpan payload) {
  const std::uint8_t kind = largeFileTcpKindByte(payload);
  if (kind == static_cast<std::uint8_t>(LargeFileTcpRecordKind::start) && payload.size() == 21) {
    try {
      const LargeFileTcpStart start = parseLargeFileTcpStart(payload);
      FUZZ_CHECK(start.offset <= start.size);
      FUZZ_CHECK(encodeLargeFileTcpStart(start.fileIndex, start.offset, start.size) ==
                 Bytes(payload.begin(), payload.end()));
    } catch (const FormatError& error) {
      FUZZ_CHECK(!error.code().empty());
    }
  } else if (kind == static_cast<std::uint8_t>(LargeFileTcpRecordKind::finish) && payload.size() == 33) {
    const std::string hex = encodeLargeFileTcpSha256(payload.subspan(1));
    FUZZ_CHECK(encodeLargeFileTcpFinish(hex) == Bytes(payload.begin(), payload.end()));
    FUZZ_CHECK(decodeLargeFileTcpSha256(hex) == Bytes(payload.begin() + 1, payload.end()));
  }
}

void sendingSideRecord(ByteSpan payload, bool first) {
  const std::uint8_t kind = largeFileTcpKindByte(payload);
  if (first) {
    try {
      const LargeFileTcpReady ready = parseLargeFileTcpReady(payload);
      FUZZ_CHECK(ready.maxFilesInFlight >= 1 && ready.maxFilesInFlight <= kLargeFileTcpMaxFilesInFlight);
      FUZZ_CHECK(ready.windowBytes >= 1 && ready.windowBytes <= kLargeFileTcpWindowBytes);
      FUZZ_CHECK(encodeLargeFileTcpReady(ready.maxFilesInFlight, ready.windowBytes) ==
                 Bytes(payload.begin(), payload.end()));
    } catch (const FormatError& error) {
      FUZZ_CHECK(!error.code().empty());
    }
  } else if (kind == static_cast<std::uint8_t>(LargeFileTcpRecordKind::receipt) && payload.size() == 37) {
    try {
      const LargeFileTcpReceipt receipt = parseLargeFileTcpReceipt(payload);
      FUZZ_CHECK(isLowerHexDigest(receipt.sha256));
      FUZZ_CHECK(encodeLargeFileTcpReceipt(receipt.fileIndex, receipt.sha256) ==
                 Bytes(payload.begin(), payload.end()));
    } catch (const FormatError& error) {
      FUZZ_CHECK(!error.code().empty());
    }
  } else if (kind == static_cast<std::uint8_t>(LargeFileTcpRecordKind::error)) {
    const std::string_view text = asText(payload.subspan(1));
    const Bytes encoded = encodeLargeFileTcpError(text);
    FUZZ_CHECK(encoded.size() <= 1 + kLargeFileTcpMaxErrorTextBytes);
    FUZZ_CHECK(isValidUtf8(ByteSpan(encoded).subspan(1)) || !isValidUtf8(payload.subspan(1)));
  }
}

// Reads the stream as the record reader does: a 12-byte header with the expected sequence, then exactly that
// many payload bytes.
void records(ByteSpan bytes, bool receivingSide) {
  std::uint64_t sequence = 0;
  while (bytes.size() >= kLargeFileTcpRecordHeaderBytes) {
    LargeFileTcpRecordHeader header;
    try {
      header = parseLargeFileTcpRecordHeader(bytes.first(kLargeFileTcpRecordHeaderBytes), sequence);
    } catch (const FormatError&) {
      return;
    }
    FUZZ_CHECK(header.sequence == sequence && header.length >= 1 &&
               header.length <= kLargeFileTcpMaxPayloadBytes);
    std::uint8_t reencoded[kLargeFileTcpRecordHeaderBytes];
    encodeLargeFileTcpRecordHeader(reencoded, header.length, header.sequence);
    FUZZ_CHECK(std::equal(reencoded, reencoded + kLargeFileTcpRecordHeaderBytes, bytes.begin()));
    bytes = bytes.subspan(kLargeFileTcpRecordHeaderBytes);
    if (bytes.size() < header.length) return;
    const ByteSpan payload = bytes.first(header.length);
    if (receivingSide) {
      receivingSideRecord(payload);
    } else {
      sendingSideRecord(payload, sequence == 0);
    }
    bytes = bytes.subspan(header.length);
    ++sequence;
  }
}

void offer(std::string_view text) {
  boost::system::error_code error;
  json::value value = jsonParse(text, error);
  if (error || !value.is_object()) return;
  try {
    const LargeFileTcpOffer parsed = LargeFileTcpOffer::fromJson(value.get_object());
    FUZZ_CHECK(parsed.key.size() == kLargeFileTcpKeyBytes);
    const LargeFileTcpOffer again = LargeFileTcpOffer::fromJson(parsed.toJson());
    FUZZ_CHECK(again.port == parsed.port && again.key == parsed.key);
  } catch (const FormatError& failure) {
    FUZZ_CHECK(!failure.code().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzReader in(data, size);
  switch (in.byte() % 4) {
    case 0:
      handshake(in.restBytes());
      break;
    case 1:
      records(in.restBytes(), true);
      break;
    case 2:
      records(in.restBytes(), false);
      break;
    default:
      offer(in.rest());
      break;
  }
  return 0;
}
