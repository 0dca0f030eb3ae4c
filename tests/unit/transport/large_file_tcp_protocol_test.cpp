/*
 * Checks the byte format of direct-TCP transfers by calling the encoders and parsers directly,
 * with no connection made. Handshakes and records are compared with hex from a JSON file; the
 * later tests place values on both sides of a limit and expect a particular format error code.
 * Several encoders are given values that only the parser refuses, so moving such a check into the
 * encoder would change what these tests prove. The last tests cover the offer's JSON form and
 * which errors let a transfer recover.
 */
#include "app/services/transport/large_file_tcp_protocol.hpp"

#include <boost/asio/io_context.hpp>

#include "app/services/transport/large_file_tcp_connection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "unit/utils/format_error_code.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::formatErrorCode;

// Reads the file anew on each call. If it cannot be opened the text stays empty and the JSON
// parser throws, so a wrong data directory fails the test instead of skipping it.
boost::json::object loadVectors() {
  std::ifstream in(std::string(MARROBEL_TEST_DATA_DIR) + "/transport_handshake_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

// Frames a payload as it goes on the wire. The length in the header counts the payload alone, and
// the caller chooses the sequence number.
Bytes record(std::uint64_t sequence, const Bytes& payload) {
  Bytes out(kLargeFileTcpRecordHeaderBytes);
  encodeLargeFileTcpRecordHeader(out.data(), static_cast<std::uint32_t>(payload.size()), sequence);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Vectors computed by tests/tools/tcp_handshake_vector.py (Python hmac/struct), not by this code.
TEST(LargeFileTcpProtocol, HandshakeMatchesIndependentVectors) {
  const auto vectors = loadVectors();
  const auto& cases = vectors.at("handshakes").as_array();
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& item : cases) {
    const auto& c = item.as_object();
    const Bytes key = *fromHex(std::string(c.at("keyHex").as_string()));
    const Bytes nonce = *fromHex(std::string(c.at("nonceHex").as_string()));
    const std::string taskId(c.at("taskId").as_string());
    const Bytes handshake = buildLargeFileTcpHandshake(key, taskId, nonce);
    EXPECT_EQ(toHex(handshake), std::string(c.at("handshakeHex").as_string())) << taskId.substr(0, 20);

    // The server side accepts exactly this handshake and nothing that differs in the authenticator's last
    // byte.
    const ByteSpan all(handshake);
    // A handshake is a 24-byte header, the identifier and a 32-byte authenticator. Only the header
    // tells where the identifier ends, so it is parsed before the other two spans are cut.
    const std::size_t idLength = parseLargeFileTcpHandshakeHeader(all.first(24));
    ASSERT_EQ(idLength, taskId.size());
    const ByteSpan id = all.subspan(24, idLength);
    const ByteSpan mac = all.subspan(24 + idLength);
    EXPECT_TRUE(verifyLargeFileTcpHandshake(key, taskId, all.first(24), id, mac));
    Bytes bad(mac.begin(), mac.end());
    bad.back() ^= 1;
    EXPECT_FALSE(verifyLargeFileTcpHandshake(key, taskId, all.first(24), id, bad));
    // The bytes and their authenticator still agree here. Only the task the server expects
    // differs, so the refusal must come from comparing identifiers.
    EXPECT_FALSE(verifyLargeFileTcpHandshake(key, taskId + "x", all.first(24), id, mac));
  }

  const auto& records = vectors.at("records").as_object();
  // Sequence numbers count from zero and are part of the expected bytes, so the sixth record
  // carries 5.
  EXPECT_EQ(toHex(record(0, encodeLargeFileTcpReady())), std::string(records.at("readyHex").as_string()));
  EXPECT_EQ(toHex(record(5, encodeLargeFileTcpSignal(LargeFileTcpRecordKind::end))),
            std::string(records.at("endAsSixthHex").as_string()));
  EXPECT_EQ(toHex(record(0, encodeLargeFileTcpStart(3, 100, 4096))),
            std::string(records.at("startHex").as_string()));
  EXPECT_EQ(toHex(record(2, encodeLargeFileTcpReceipt(
                                7, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))),
            std::string(records.at("receiptHex").as_string()));
}

TEST(LargeFileTcpProtocol, HandshakeLimits) {
  const Bytes key(32, 7);
  const std::string id1024(1024, 'x');
  const Bytes ok = buildLargeFileTcpHandshake(key, id1024);
  EXPECT_EQ(ok.size(), 24u + 1024 + 32);
  EXPECT_EQ(parseLargeFileTcpHandshakeHeader(ByteSpan(ok).first(24)), 1024u);
  // Fresh nonce per connection.
  const Bytes other = buildLargeFileTcpHandshake(key, id1024);
  // The nonce fills bytes 8 to 23, after 4 bytes of magic, 2 of version and 2 of identifier
  // length.
  EXPECT_NE(Bytes(ok.begin() + 8, ok.begin() + 24), Bytes(other.begin() + 8, other.begin() + 24));
  EXPECT_EQ(formatErrorCode([&] { buildLargeFileTcpHandshake(key, std::string(1025, 'x')); }),
            "invalid_large_file_tcp_task_id");
  EXPECT_EQ(formatErrorCode([&] { buildLargeFileTcpHandshake(key, ""); }), "invalid_large_file_tcp_task_id");

  auto header = [&](std::string_view magic, std::uint16_t version, std::uint16_t length) {
    Bytes h = toBytes(magic);
    appendU16(h, version);
    appendU16(h, length);
    h.resize(24, 0);
    return h;
  };
  // Each header spoils one field of an otherwise valid one: the magic, the version, then a length
  // just below and just above the range 1 to 1024.
  for (const Bytes& bad :
       {header("MRBX", 4, 5), header("MRBL", 3, 5), header("MRBL", 4, 0), header("MRBL", 4, 1025)}) {
    EXPECT_EQ(formatErrorCode([&] { parseLargeFileTcpHandshakeHeader(bad); }),
              "invalid_large_file_tcp_handshake");
  }
  // An identifier that is not strict UTF-8 never authenticates, even with a matching MAC.
  const Bytes h = header("MRBL", 4, 2);
  // 0xC3 announces a two-byte character, but 0x28 cannot continue it. The expected task is these
  // same bytes and the authenticator covers them, so neither comparison can cause the refusal.
  const Bytes id = {0xC3, 0x28};
  EXPECT_FALSE(verifyLargeFileTcpHandshake(key, asText(id), h, id, largeFileTcpAuthenticator(key, h, id)));
}

TEST(LargeFileTcpProtocol, RecordHeaders) {
  std::uint8_t header[12];
  // 4194305 is 4 MiB of data plus the byte that names the record kind, the longest payload
  // allowed.
  encodeLargeFileTcpRecordHeader(header, 4194305, 0);
  EXPECT_EQ(parseLargeFileTcpRecordHeader(header, 0).length, 4194305u);
  // A header is valid only in its turn: a reader expecting record 1 refuses record 0, and the next
  // case is the reverse.
  EXPECT_EQ(formatErrorCode([&] { parseLargeFileTcpRecordHeader(header, 1); }),
            "invalid_large_file_tcp_record_header");
  encodeLargeFileTcpRecordHeader(header, 1, 1);
  EXPECT_EQ(formatErrorCode([&] { parseLargeFileTcpRecordHeader(header, 0); }),
            "invalid_large_file_tcp_record_header");
  // The encoder writes the length it is given without checking it; the limit is enforced when the
  // header is parsed.
  encodeLargeFileTcpRecordHeader(header, 4194306, 0);
  EXPECT_EQ(formatErrorCode([&] { parseLargeFileTcpRecordHeader(header, 0); }),
            "invalid_large_file_tcp_record_header");
  encodeLargeFileTcpRecordHeader(header, 0, 0);
  EXPECT_EQ(formatErrorCode([&] { parseLargeFileTcpRecordHeader(header, 0); }),
            "invalid_large_file_tcp_record_header");
}

TEST(LargeFileTcpProtocol, WriterRefusesPayloadsOutsideTheRecordLimits) {
  boost::asio::io_context io;
  // The socket is never connected, so the size must be refused before any write is tried. A
  // refused payload must not use up a sequence number either, because the reader expects
  // consecutive numbers and would fail on the gap.
  auto writer = std::make_shared<LargeFileTcpRecordWriter>(std::make_shared<TcpSocket>(io));
  for (std::size_t size : {std::size_t{0}, kLargeFileTcpMaxPayloadBytes + 1}) {
    EXPECT_EQ(formatErrorCode([&] { writer->enqueue(LargeFileTcpRecordWriter::payloadOf(Bytes(size))); }),
              "invalid_large_file_tcp_record_size");
  }
  EXPECT_EQ(writer->nextSequence(), 0u);  // nothing was numbered
}

TEST(LargeFileTcpProtocol, PayloadParsers) {
  // One file and one byte is the smallest window. The refusals below are zero files, nine files
  // where eight pass, and 33554433 bytes, one more than 32 MiB.
  EXPECT_EQ(parseLargeFileTcpReady(encodeLargeFileTcpReady(1, 1)).windowBytes, 1u);
  EXPECT_EQ(formatErrorCode([] { parseLargeFileTcpReady(encodeLargeFileTcpReady(0, 1)); }),
            "invalid_large_file_tcp_window");
  EXPECT_EQ(formatErrorCode([] { parseLargeFileTcpReady(encodeLargeFileTcpReady(9, 1)); }),
            "invalid_large_file_tcp_window");
  EXPECT_EQ(formatErrorCode([] { parseLargeFileTcpReady(encodeLargeFileTcpReady(8, 33554433)); }),
            "invalid_large_file_tcp_window");
  EXPECT_EQ(formatErrorCode(
                [] { parseLargeFileTcpReady(encodeLargeFileTcpSignal(LargeFileTcpRecordKind::endAck)); }),
            "large_file_tcp_connection_not_ready");
  // An offset equal to the size is valid and means that nothing is left to send; one byte past it
  // is refused.
  const auto start = parseLargeFileTcpStart(encodeLargeFileTcpStart(4, 10, 10));
  EXPECT_EQ(start.fileIndex, 4u);
  EXPECT_EQ(start.offset, 10u);
  EXPECT_EQ(formatErrorCode([] { parseLargeFileTcpStart(encodeLargeFileTcpStart(4, 11, 10)); }),
            "invalid_large_file_tcp_start");
  const std::string digest(64, 'c');
  EXPECT_EQ(parseLargeFileTcpReceipt(encodeLargeFileTcpReceipt(3, digest)).sha256, digest);
  // Upper-case hex is accepted: the 64 digits become 32 bytes of 0xCC after the kind byte, and
  // toHex prints them in lower case.
  EXPECT_EQ(toHex(encodeLargeFileTcpFinish(std::string(64, 'C'))), "02" + digest);
  EXPECT_EQ(formatErrorCode([] { decodeLargeFileTcpSha256(std::string(63, 'a')); }), "invalid_sha256");
  EXPECT_EQ(formatErrorCode([] { decodeLargeFileTcpSha256(std::string(62, 'a') + "zz"); }), "invalid_sha256");
}

TEST(LargeFileTcpProtocol, ErrorTextIsCutAtACharacterBoundary) {
  // 1023 ASCII bytes then a 3-byte character: the cut must not split it.
  const std::string text = std::string(1023, 'a') + "\xE4\xBB\xBB" + "tail";
  const Bytes payload = encodeLargeFileTcpError(text);
  // The text limit is 1024 bytes. The character would end at byte 1026, so the cut moves back to
  // 1023, and the kind byte adds one.
  EXPECT_EQ(payload.size(), 1u + 1023);
  EXPECT_TRUE(isValidUtf8(ByteSpan(payload).subspan(1)));
  const std::string exact = std::string(1021, 'a') + "\xE4\xBB\xBB" + "more";
  EXPECT_EQ(encodeLargeFileTcpError(exact).size(), 1u + 1024);
  EXPECT_EQ(encodeLargeFileTcpError("short").size(), 6u);

  EXPECT_TRUE(isValidUtf8(asBytes("caf\xC3\xA9 \xF0\x9F\x98\x80")));
  // In order: a character cut short, an overlong two-byte slash, a surrogate, a value above
  // U+10FFFF, an overlong three-byte slash, and a byte UTF-8 does not use.
  for (std::string_view bad :
       {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF", "\xFF"}) {
    EXPECT_FALSE(isValidUtf8(asBytes(bad))) << toHex(asBytes(bad));
  }
}

TEST(LargeFileTcpProtocol, OfferJson) {
  // Three 0xfb bytes split into the 6-bit values 62, 63, 47 and 59, written -_v7 in the URL
  // alphabet and +/v7 in the standard one, so this key tells the two alphabets apart.
  LargeFileTcpOffer offer{65535, Bytes(32, 0xfb)};
  const auto json = offer.toJson();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json.begin()->key(), "port");
  const std::string key(json.at("key").as_string());
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find('='), std::string::npos);
  EXPECT_EQ(LargeFileTcpOffer::fromJson(json).key, offer.key);
  EXPECT_EQ(LargeFileTcpOffer::fromJson(json).port, 65535);

  const std::string standardPadded = base64Encode(offer.key);  // "+/" alphabet with "="
  // A fractional port is cut to its whole part, so 1.9 passes as 1.
  EXPECT_EQ(LargeFileTcpOffer::fromJson({{"port", 1.9}, {"key", standardPadded}}).port, 1);
  EXPECT_EQ(LargeFileTcpOffer::fromJson({{"port", 1}, {"key", standardPadded}}).key, offer.key);

  const auto vectors = loadVectors();
  const Bytes vectorKey = *fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(base64UrlEncode(vectorKey), std::string(vectors.at("offerKeyText").as_string()));

  // Each entry spoils one field. A key that decodes to 31 or 33 bytes has a different code from
  // text that does not decode, and a port given as a string is not converted.
  const std::vector<std::pair<boost::json::object, std::string>> bad = {
      {{{"port", 0}, {"key", key}}, "invalid_large_file_tcp_offer"},
      {{{"port", 65536}, {"key", key}}, "invalid_large_file_tcp_offer"},
      {{{"port", "80"}, {"key", key}}, "invalid_large_file_tcp_offer"},
      {{{"key", key}}, "invalid_large_file_tcp_offer"},
      {{{"port", 80}, {"key", 5}}, "invalid_large_file_tcp_offer"},
      {{{"port", 80}, {"key", base64UrlEncode(Bytes(31, 1))}}, "invalid_large_file_tcp_key"},
      {{{"port", 80}, {"key", base64UrlEncode(Bytes(33, 1))}}, "invalid_large_file_tcp_key"},
      {{{"port", 80}, {"key", "not base64!"}}, "invalid_base64"},
  };
  for (const auto& [json, code] : bad) {
    EXPECT_EQ(formatErrorCode([&] { LargeFileTcpOffer::fromJson(json); }), code)
        << boost::json::serialize(json);
  }
}

TEST(LargeFileTcpProtocol, RecoverableTransportErrors) {
  auto ptr = [](auto error) { return std::make_exception_ptr(error); };
  EXPECT_TRUE(isRecoverableTransferTransportError(ptr(SocketError("x"))));
  EXPECT_TRUE(isRecoverableTransferTransportError(ptr(TimeoutError("x"))));
  // Platform errors are judged by their text, which may be in either argument. State errors are
  // not: the one below that says socket stays unrecoverable.
  EXPECT_TRUE(isRecoverableTransferTransportError(ptr(PlatformError("E", std::string("WebRTC gone")))));
  EXPECT_TRUE(isRecoverableTransferTransportError(ptr(PlatformError("Data_Channel_closed"))));
  EXPECT_FALSE(isRecoverableTransferTransportError(ptr(PlatformError("other", std::string("disk full")))));
  EXPECT_FALSE(isRecoverableTransferTransportError(ptr(StateError("socket"))));
  EXPECT_FALSE(isRecoverableTransferTransportError(ptr(FormatError("invalid_large_file_tcp_digest"))));
  EXPECT_FALSE(isRecoverableTransferTransportError(std::exception_ptr()));

  // The wrapper takes its text and its recoverability from the cause, whatever the byte count and
  // connected flag say. Without a cause it is unrecoverable, like a null pointer.
  const LargeFileTcpSendException wrapped(ptr(SocketError("broken")), 5, true);
  EXPECT_EQ(std::string(wrapped.what()), "SocketException: broken");
  EXPECT_EQ(wrapped.message(), "SocketException: broken");
  EXPECT_TRUE(isRecoverableTransferTransportError(wrapped));
  EXPECT_FALSE(
      isRecoverableTransferTransportError(LargeFileTcpSendException(ptr(StateError("refused")), 0, true)));
  EXPECT_FALSE(isRecoverableTransferTransportError(LargeFileTcpSendException(nullptr, 0, false)));
}

}  // namespace
}  // namespace marrobel
