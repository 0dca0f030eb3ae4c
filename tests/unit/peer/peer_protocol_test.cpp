/*
 * Checks the path of a peer message from text to typed event. Messages are wrapped by envelope or
 * signed by signedText, check verifies the text against the connection's keys and the current
 * time, and eventFor turns the checked result into a PeerEvent using what the connection knows of
 * its sender. Refusals travel as PeerMessageError, whose code the tests compare. Builders,
 * sanitizers and the nonce registry are tested beside that path, and a hand-moved clock makes the
 * time limits exact.
 */
#include "app/services/peer/peer_protocol.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <variant>

#include "peer_test_support.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

namespace json = boost::json;

// Declaration order matters: the clock is built on io, both identities on the clock, and aliceKeys
// from an identity that must already exist. aliceKeys stands for a connection whose peer has been
// identified.
class PeerProtocolTest : public ::testing::Test {
 protected:
  // Comes from the manual clock, so signing and checking see the same instant and an age of
  // exactly 300 s can be tested without drift.
  DateTime now() const { return toDateTime(clock.systemNow()); }
  std::string hexDigest() const { return std::string(64, 'a'); }

  boost::asio::io_context io;
  ManualClock clock{io};
  DeviceIdentityService alice = identityFor(1, clock);
  DeviceIdentityService bob = identityFor(2, clock);
  PeerConnectionKeys aliceKeys{alice.keyId(), alice.publicKey()};
};

// Turns the outcome into a string, with "accepted" when nothing is thrown. Only PeerMessageError
// is caught, so an exception of another type escapes and fails the test instead of passing for a
// refusal.
std::string codeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PeerMessageError& error) {
    return error.code();
  }
  return "accepted";
}

TEST_F(PeerProtocolTest, ChecksRunInOrderAndNameTheirCodes) {
  // A signature made 301 s before the receiver's "now".
  ManualClock early(io, clock.systemNow() - std::chrono::seconds(301));
  // The same number yields the same key pair as alice, so this signer differs from her only in its
  // clock. A refusal is then due to the signature's age and not to an unknown key.
  DeviceIdentityService staleAlice = identityFor(1, early);
  // One second younger than the stale signer: 300 s must still pass and 301 s must not, which
  // makes the limit inclusive.
  ManualClock edge(io, clock.systemNow() - std::chrono::seconds(300));
  DeviceIdentityService edgeAlice = identityFor(1, edge);
  const json::object ping{{"type", "ping"}, {"sentAt", 5}};
  const json::object hello = announcement("hello", "peer-a", alice, "Alice", 8787);
  // Only the public key is replaced and the text is still signed by alice, so the claimed key and
  // the signing key disagree.
  json::object helloClaimingBob = hello;
  helloClaimingBob["identityPublicKey"] = bob.publicKey();
  // With both identity members gone and no signature added, this hello has nothing to prove who
  // sent it.
  json::object unsignedHello = hello;
  unsignedHello.erase("identityPublicKey");
  unsignedHello.erase("deviceKey");

  // An empty code means that the message must be refused but the exact text of the refusal is left
  // open.
  struct Case {
    std::string name;
    std::string data;
    bool binary;
    PeerConnectionKeys connection;
    std::string code;
  };
  // A connection with no keys yet, the state in which a hello arrives. Its signature has to be
  // judged by the key it carries itself.
  const PeerConnectionKeys none;
  // In the first row, C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The version
  // must be the number 1: both 2 and the text "1" are refused. The same unsigned ping passes on a
  // connection without keys and fails on one with them, and a bad signature has a different code
  // for a hello than for a message on an identified connection.
  const std::vector<Case> cases = {
      {"binary frame with broken UTF-8", "{\"a\":\"\xC3\x28\"}", true, none, "Invalid UTF-8 data"},
      {"not JSON", "{nope", false, none, ""},
      {"JSON but no object", "[1,2]", false, none, "invalid_peer_message"},
      {"other service", R"({"service":"x","protocolVersion":1,"type":"ping"})", false, none,
       "unsupported_protocol_version"},
      {"protocol 2", R"({"service":"marrobel-peer","protocolVersion":2,"type":"ping"})", false, none,
       "unsupported_protocol_version"},
      {"protocol as text", R"({"service":"marrobel-peer","protocolVersion":"1","type":"ping"})", false, none,
       "unsupported_protocol_version"},
      {"claims a key it did not sign with", PeerProtocol::signedText(alice, helloClaimingBob, 1), false, none,
       "invalid_signed_identity"},
      {"hello without key or signature", json::serialize(PeerProtocol::envelope(unsignedHello, 1)), false,
       none, "invalid_signed_identity"},
      {"hello signed 301 s ago", PeerProtocol::signedText(staleAlice, hello, 1), false, none,
       "invalid_signed_identity"},
      {"hello signed exactly 300 s ago", PeerProtocol::signedText(edgeAlice, hello, 1), false, none,
       "accepted"},
      {"signed hello", PeerProtocol::signedText(alice, hello, 1), false, none, "accepted"},
      {"binary signed hello", PeerProtocol::signedText(alice, hello, 1), true, none, "accepted"},
      {"unsigned on a connection with identity", json::serialize(PeerProtocol::envelope(ping, 1)), false,
       aliceKeys, "invalid_signaling_signature"},
      {"signed by another key", PeerProtocol::signedText(bob, ping, 1), false, aliceKeys,
       "invalid_signaling_signature"},
      {"signed 301 s ago on a connection", PeerProtocol::signedText(staleAlice, ping, 1), false, aliceKeys,
       "invalid_signaling_signature"},
      {"signed by the connection's key", PeerProtocol::signedText(alice, ping, 1), false, aliceKeys,
       "accepted"},
      {"unsigned without any identity", json::serialize(PeerProtocol::envelope(ping, 1)), false, none,
       "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code =
        codeOf([&] { PeerProtocol::check(c.data, c.binary, false, c.connection, now()); });
    // Broken JSON must still surface as a PeerMessageError, but not with the code kept for valid
    // JSON that is no object, such as [1,2].
    if (c.code.empty()) {
      EXPECT_NE(code, "accepted");
      EXPECT_NE(code, "invalid_peer_message");
    } else {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST_F(PeerProtocolTest, SizeLimitCountsUtf8BytesOfTheWholeSignedText) {
  // The empty pad measures everything else first: envelope, members and signature. Each x then
  // adds exactly one byte, as it needs no escaping in JSON, so the total can be steered to the
  // limit.
  json::object message{{"type", "ping"}, {"sentAt", 1}, {"pad", ""}};
  const std::size_t base = PeerProtocol::signedText(alice, message, 1).size();
  message["pad"] = std::string(PeerProtocol::kMaxMessageBytes - base, 'x');
  const std::string exact = PeerProtocol::signedText(alice, message, 1);
  // The sum works only if the signature data has the same length on each signing. This stops the
  // test if that ceases to hold, before the boundary check loses its meaning.
  ASSERT_EQ(exact.size(), PeerProtocol::kMaxMessageBytes);
  const auto checked = PeerProtocol::check(exact, false, false, aliceKeys, now());
  EXPECT_EQ(checked.type, "ping");
  EXPECT_TRUE(checked.signature.has_value());

  // One byte above the limit, so the two halves of the test pin it as inclusive.
  message["pad"] = std::string(PeerProtocol::kMaxMessageBytes - base + 1, 'x');
  const std::string over = PeerProtocol::signedText(alice, message, 1);
  EXPECT_EQ(codeOf([&] { PeerProtocol::check(over, false, false, aliceKeys, now()); }), "message_too_large");
  // The reader drops an oversized message before keeping it; only the verdict remains.
  EXPECT_EQ(codeOf([&] { PeerProtocol::check("", true, true, aliceKeys, now()); }), "message_too_large");
}

// Compares whole JSON objects, so a member that is missing, extra or wrongly defaulted fails the
// row. Each message is signed and checked first, which also shows that the envelope and signature
// members do not leak into the event.
TEST_F(PeerProtocolTest, EveryMessageTypeBecomesItsEventWithExactlyItsMembers) {
  // The sender as the connection knows it. Client id, keys, name and platform in the expected
  // events come from here and not from the message.
  PeerSenderView from{"peer-a", "Alice", "Linux", aliceKeys};
  // The identity members that each expected event carries, spliced in as text to keep the rows
  // short.
  const std::string keys =
      R"("deviceKey":")" + alice.keyId() + R"(","identityPublicKey":")" + alice.publicKey() + "\"";
  struct Case {
    std::string message;  // members after the envelope
    std::string event;    // the expected event's members; empty for no event
  };
  // Defaults show up in the rows: a rejection without a reason gets "manifest_rejected", absent
  // optional members of a transfer_response become null, and an absent backgroundHttpRequested
  // becomes false. Only the JSON value true counts as accepted, so the text "true" gives false. A
  // pong passes the checks but yields no event.
  const std::vector<Case> cases = {
      {R"({"type":"manifest_received","taskId":"t1","manifestDigest":"d"})",
       R"({"type":"transfer_request_delivered","taskId":"t1","receiverClientId":"peer-a",)" + keys + "}"},
      {R"({"type":"manifest_rejected","taskId":"t1"})",
       R"({"type":"transfer_unavailable","taskId":"t1","reason":"manifest_rejected",)" + keys + "}"},
      {R"({"type":"manifest_rejected","taskId":"t1","reason":"manifest_timeout"})",
       R"({"type":"transfer_unavailable","taskId":"t1","reason":"manifest_timeout",)" + keys + "}"},
      {R"({"type":"transfer_response","taskId":"t1","accepted":"true","plan":{"a":1}})",
       R"({"type":"transfer_response","fromClientId":"peer-a","taskId":"t1","accepted":false,"reason":null,)"
       R"("plan":{"a":1},"directTcpV5":null,"backgroundHttpV1":null,"backgroundHttpRequested":false,)" +
           keys + "}"},
      {R"({"type":"transfer_response","taskId":"t1","accepted":true,"backgroundHttpRequested":true})",
       R"({"type":"transfer_response","fromClientId":"peer-a","taskId":"t1","accepted":true,"reason":null,)"
       R"("plan":null,"directTcpV5":null,"backgroundHttpV1":null,"backgroundHttpRequested":true,)" +
           keys + "}"},
      {R"({"type":"background_http_offer","taskId":"t1","offer":{"o":1}})",
       R"({"type":"background_http_offer","fromClientId":"peer-a","taskId":"t1","offer":{"o":1},)" + keys +
           "}"},
      {R"({"type":"background_http_receipt","taskId":"t1","manifestDigest":"d"})",
       R"({"type":"background_http_receipt","fromClientId":"peer-a",)" + keys +
           R"(,"taskId":"t1","manifestDigest":"d"})"},
      {R"({"type":"background_http_retry","taskId":"t1","manifestDigest":"d"})",
       R"({"type":"background_http_retry","fromClientId":"peer-a",)" + keys +
           R"(,"taskId":"t1","manifestDigest":"d"})"},
      {R"({"type":"background_http_receipt_ack","taskId":"t1"})",
       R"({"type":"background_http_receipt_ack","fromClientId":"peer-a",)" + keys + R"(,"taskId":"t1"})"},
      {R"({"type":"transfer_plan_update","taskId":"t1","plan":{"p":2}})",
       R"({"type":"transfer_plan_update","fromClientId":"peer-a","taskId":"t1","plan":{"p":2},)" + keys +
           "}"},
      {R"({"type":"transfer_plan_request","taskId":"t1","rangeStart":64})",
       R"({"type":"transfer_plan_request","fromClientId":"peer-a","taskId":"t1","rangeStart":64,)" + keys +
           "}"},
      {R"({"type":"signal","taskId":"t1","signal":{"candidate":{}}})",
       R"({"type":"signal","fromClientId":"peer-a","taskId":"t1","signal":{"candidate":{}},)" + keys + "}"},
      {R"({"type":"task_control","taskId":"t1","action":"pause"})",
       R"({"type":"task_control","fromClientId":"peer-a",)" + keys + R"(,"taskId":"t1","action":"pause"})"},
      {R"({"type":"transfer_control","taskId":"t1","control":{"type":"x"}})",
       R"({"type":"transfer_control","fromClientId":"peer-a",)" + keys +
           R"(,"taskId":"t1","control":{"type":"x"}})"},
      {R"({"type":"signature_request","taskId":"t1","requestId":"r","kind":"k","items":[],"progressOffset":0,"progressTotal":3})",
       R"({"type":"signature_request","fromClientId":"peer-a","taskId":"t1","requestId":"r","kind":"k","items":[],)"
       R"("progressOffset":0,"progressTotal":3,)" +
           keys + "}"},
      {R"({"type":"signature_response","taskId":"t1","requestId":"r","kind":"k","items":[1]})",
       R"({"type":"signature_response","fromClientId":"peer-a","taskId":"t1","requestId":"r","kind":"k","items":[1],)" +
           keys + "}"},
      {R"({"type":"trust_granted","deviceKey":")" + alice.keyId() +
           R"(","name":"Mallory","platform":"x","folders":[]})",
       R"({"type":"trust_granted","fromClientId":"peer-a",)" + keys +
           R"(,"name":"Alice","platform":"Linux","folders":[]})"},
      {R"({"type":"trust_revoked","deviceKey":")" + alice.keyId() + "\"}",
       R"({"type":"trust_revoked","fromClientId":"peer-a",)" + keys + "}"},
      {R"({"type":"trust_pairing_requested"})",
       R"({"type":"trust_pairing_requested","fromClientId":"peer-a",)" + keys +
           R"(,"name":"Alice","platform":"Linux"})"},
      {R"({"type":"trust_pairing_rejected"})",
       R"({"type":"trust_pairing_rejected","fromClientId":"peer-a",)" + keys + "}"},
      {R"({"type":"trust_state_ack","operation":"revoke"})",
       R"({"type":"trust_state_ack","fromClientId":"peer-a",)" + keys + R"(,"operation":"revoke"})"},
      {R"({"type":"pong","sentAt":5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string text = PeerProtocol::signedText(alice, json::parse(c.message).as_object(), 1);
    const auto checked = PeerProtocol::check(text, false, false, aliceKeys, now());
    const auto event = PeerProtocol::eventFor(checked, from);
    if (c.event.empty()) {
      EXPECT_FALSE(event.has_value());
    } else {
      // A fatal assertion, because the lines below dereference the optional.
      ASSERT_TRUE(event.has_value());
      // Members compared regardless of their order.
      EXPECT_EQ(json::value(peerEventToJson(*event)), json::parse(c.event))
          << json::serialize(peerEventToJson(*event));
    }
  }
}

// The typed fields each message type decodes to; numbers arrive converted.
TEST_F(PeerProtocolTest, EveryMessageTypeDecodesToItsTypedFields) {
  // Same sender as in the JSON test, so the origin checks after each row have fixed values to
  // compare with.
  PeerSenderView from{"peer-a", "Alice", "Linux", aliceKeys};
  const std::string digest = hexDigest();
  // Each row brings its own checks. std::get throws when the variant holds another alternative, so
  // reading a field also verifies the event's type.
  struct Case {
    std::string message;
    std::function<void(const PeerEvent&)> expect;
  };
  // The rangeStart rows mark what counts as a whole number: 64.0 is taken as 64, the largest
  // signed 64-bit value is kept exactly, and an absent member gives nullopt instead of 0 or a
  // refusal.
  const std::vector<Case> cases = {
      {R"({"type":"manifest_received","taskId":"t1","manifestDigest":"d"})",
       [](const PeerEvent& e) { EXPECT_EQ(std::get<TransferRequestDelivered>(e).taskId, "t1"); }},
      {R"({"type":"manifest_rejected","taskId":"t1","reason":"manifest_timeout"})",
       [](const PeerEvent& e) {
         EXPECT_EQ(std::get<TransferUnavailable>(e).taskId, "t1");
         EXPECT_EQ(std::get<TransferUnavailable>(e).reason, "manifest_timeout");
       }},
      {R"({"type":"transfer_response","taskId":"t1","accepted":true,"reason":"r","plan":{"p":1},)"
       R"("directTcpV5":{"port":9},"backgroundHttpV1":"not an object","backgroundHttpRequested":true})",
       [](const PeerEvent& e) {
         const auto& r = std::get<TransferResponse>(e);
         EXPECT_EQ(r.taskId, "t1");
         EXPECT_TRUE(r.accepted);
         EXPECT_EQ(r.reason, "r");
         EXPECT_EQ(r.plan, json::value(json::object{{"p", 1}}));
         EXPECT_EQ(r.directTcpV5, json::object({{"port", 9}}));
         // The message held a string here. An optional object of the wrong kind is treated as
         // absent, and the rest of the response is still used.
         EXPECT_EQ(r.backgroundHttpV1, std::nullopt);
         EXPECT_TRUE(r.backgroundHttpRequested);
       }},
      {R"({"type":"background_http_offer","taskId":"t1","offer":{"o":1}})",
       [](const PeerEvent& e) {
         EXPECT_EQ(std::get<BackgroundHttpOfferReceived>(e).offer, json::value(json::object{{"o", 1}}));
       }},
      {R"({"type":"background_http_receipt","taskId":"t1","manifestDigest":")" + digest + "\"}",
       [&](const PeerEvent& e) { EXPECT_EQ(std::get<BackgroundHttpReceipt>(e).manifestDigest, digest); }},
      {R"({"type":"background_http_retry","taskId":"t1","manifestDigest":")" + digest + "\"}",
       [&](const PeerEvent& e) { EXPECT_EQ(std::get<BackgroundHttpRetry>(e).manifestDigest, digest); }},
      {R"({"type":"background_http_receipt_ack","taskId":"t1"})",
       [](const PeerEvent& e) { EXPECT_EQ(std::get<BackgroundHttpReceiptAck>(e).taskId, "t1"); }},
      {R"({"type":"transfer_plan_update","taskId":"t1","plan":{"p":2}})",
       [](const PeerEvent& e) {
         EXPECT_EQ(std::get<TransferPlanUpdate>(e).plan, json::value(json::object{{"p", 2}}));
       }},
      {R"({"type":"transfer_plan_request","taskId":"t1","rangeStart":9223372036854775807})",
       [](const PeerEvent& e) {
         // This is 2^63 - 1. A detour through double would round it to 2^63, so the test also
         // shows that integers are converted directly.
         EXPECT_EQ(std::get<TransferPlanRequest>(e).rangeStart, std::int64_t{9223372036854775807});
       }},
      {R"({"type":"transfer_plan_request","taskId":"t1","rangeStart":64.0})",
       [](const PeerEvent& e) { EXPECT_EQ(std::get<TransferPlanRequest>(e).rangeStart, 64); }},
      {R"({"type":"transfer_plan_request","taskId":"t1"})",
       [](const PeerEvent& e) { EXPECT_EQ(std::get<TransferPlanRequest>(e).rangeStart, std::nullopt); }},
      {R"({"type":"signal","taskId":"t1","signal":{"sdp":"x"}})",
       [](const PeerEvent& e) {
         EXPECT_EQ(std::get<Signal>(e).signal, json::value(json::object{{"sdp", "x"}}));
       }},
      {R"({"type":"task_control","taskId":"t1","action":"pause"})",
       [](const PeerEvent& e) { EXPECT_EQ(std::get<TaskControl>(e).action, "pause"); }},
      {R"({"type":"transfer_control","taskId":"t1","control":{"type":"checkpoint","fileIndex":1,"fileId":"f","offset":4}})",
       [](const PeerEvent& e) {
         const auto& c = std::get<TransferControl>(e);
         EXPECT_EQ(c.controlType, "checkpoint");
         EXPECT_EQ(c.fileId, "f");
         EXPECT_EQ(c.fileIndex, 1);
         EXPECT_EQ(c.offset, 4);
         // The raw control object stays available next to the typed fields, for readers that need
         // members without a field of their own.
         EXPECT_EQ(c.control.at("offset"), json::value(4));
       }},
      {R"({"type":"transfer_control","taskId":"t1","control":{"type":"all_complete_ack"}})",
       [](const PeerEvent& e) {
         const auto& c = std::get<TransferControl>(e);
         EXPECT_EQ(c.controlType, "all_complete_ack");
         // The two kinds of absence differ: a missing fileId becomes an empty string, while a
         // missing offset stays nullopt and cannot be mistaken for offset 0.
         EXPECT_EQ(c.fileId, "");
         EXPECT_EQ(c.offset, std::nullopt);
       }},
      {R"({"type":"signature_request","taskId":"t1","requestId":"r","kind":"k","items":[1],)"
       R"("progressOffset":2,"progressTotal":3})",
       [](const PeerEvent& e) {
         const auto& r = std::get<SignatureRequest>(e);
         EXPECT_EQ(r.requestId, "r");
         EXPECT_EQ(r.kind, "k");
         EXPECT_EQ(r.items, json::value(json::array{1}));
         EXPECT_EQ(r.progressOffset, 2);
         EXPECT_EQ(r.progressTotal, 3);
       }},
      {R"({"type":"signature_response","taskId":"t1","requestId":"r","kind":"k","items":[]})",
       [](const PeerEvent& e) {
         EXPECT_EQ(std::get<SignatureResponse>(e).requestId, "r");
         EXPECT_EQ(std::get<SignatureResponse>(e).items, json::value(json::array{}));
       }},
      {R"({"type":"trust_granted","deviceKey":")" + alice.keyId() +
           R"(","name":"Mallory","platform":"x","folders":[]})",
       [](const PeerEvent& e) {
         // The name and platform are the connection's, never the message's.
         EXPECT_EQ(std::get<TrustGranted>(e).name, "Alice");
         EXPECT_EQ(std::get<TrustGranted>(e).platform, "Linux");
       }},
      {R"({"type":"trust_revoked","deviceKey":")" + alice.keyId() + "\"}",
       [](const PeerEvent& e) { EXPECT_TRUE(std::holds_alternative<TrustRevoked>(e)); }},
      {R"({"type":"trust_pairing_requested"})",
       [](const PeerEvent& e) { EXPECT_EQ(std::get<TrustPairingRequested>(e).name, "Alice"); }},
      {R"({"type":"trust_pairing_rejected"})",
       [](const PeerEvent& e) { EXPECT_TRUE(std::holds_alternative<TrustPairingRejected>(e)); }},
      {R"({"type":"trust_state_ack","operation":"grant"})",
       [](const PeerEvent& e) { EXPECT_EQ(std::get<TrustStateAck>(e).operation, "grant"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string text = PeerProtocol::signedText(alice, json::parse(c.message).as_object(), 1);
    const auto checked = PeerProtocol::check(text, false, false, aliceKeys, now());
    const auto event = PeerProtocol::eventFor(checked, from);
    // Unlike the JSON table, this one has no row without an event, so an empty result is an error
    // for each message.
    ASSERT_TRUE(event.has_value());
    // The type name is produced in two places, by peerEventType and in the JSON form, and they
    // have to agree for each alternative.
    EXPECT_EQ(peerEventType(*event), peerEventToJson(*event).at("type").as_string());
    // The origin is filled in even where the JSON form leaves out fromClientId, as in
    // transfer_unavailable, so callers can identify the sender of an event without knowing its
    // type.
    const PeerEventOrigin& origin = peerEventOrigin(*event);
    EXPECT_EQ(origin.fromClientId, "peer-a");
    EXPECT_EQ(origin.deviceKey, alice.keyId());
    EXPECT_EQ(origin.identityPublicKey, alice.publicKey());
    c.expect(*event);
  }
}

// A count that is not a whole number from 0 to 2^63 - 1 makes the message malformed: refused like any
// unreadable message, with no event.
TEST_F(PeerProtocolTest, BadNumbersMakeTheMessageMalformed) {
  PeerSenderView from{"peer-a", "Alice", "Linux", aliceKeys};
  // 9223372036854775808 is 2^63, one above the largest allowed value, and 18446744073709551615
  // fits only an unsigned 64-bit integer. 1e400 is beyond the range of a double, 2.5 and -0.5 are
  // not whole, and the last three are not numbers at all.
  const std::vector<std::string> numbers = {
      "1e400", "-1",   "2.5", "9223372036854775808", "1e19", "-0.5", "18446744073709551615",
      "\"5\"", "true", "[]"};
  // N marks the place under test, and the other counts in each pattern are valid, so a refusal can
  // only come from that one member.
  const std::vector<std::string> messages = {
      R"({"type":"transfer_plan_request","taskId":"t1","rangeStart":N})",
      R"({"type":"signature_request","taskId":"t1","requestId":"r","kind":"k","items":[],"progressOffset":N,"progressTotal":1})",
      R"({"type":"signature_request","taskId":"t1","requestId":"r","kind":"k","items":[],"progressOffset":0,"progressTotal":N})",
      R"({"type":"transfer_control","taskId":"t1","control":{"type":"checkpoint","fileIndex":0,"fileId":"f","offset":N}})",
      R"({"type":"transfer_control","taskId":"t1","control":{"type":"receive_progress","fileIndex":N,"fileId":"f","offset":0}})",
  };
  for (const std::string& pattern : messages) {
    for (const std::string& number : numbers) {
      std::string message = pattern;
      // Replaces the first capital N, so a pattern must not contain another one ahead of the
      // placeholder.
      message.replace(message.find('N'), 1, number);
      SCOPED_TRACE(message);
      // Built by hand, without signing or check, so the refusal is known to come from eventFor.
      // Both message and type have to be set, as check would normally supply them.
      CheckedPeerMessage checked;
      checked.message = PeerProtocol::envelope(json::parse(message).as_object(), 1);
      checked.type = std::string(checked.message.at("type").as_string());
      EXPECT_EQ(codeOf([&] { PeerProtocol::eventFor(checked, from); }), "invalid_peer_message");
    }
  }
}

TEST_F(PeerProtocolTest, EventConditionsRefuseWithTheirCodes) {
  PeerSenderView withKeys{"peer-a", "Alice", "Linux", aliceKeys};
  // The same peer without keys, for the rules that demand an identified connection.
  PeerSenderView withoutKeys{"peer-a", "Alice", "Linux", {}};
  struct Case {
    std::string message;
    bool withIdentity;
    std::string code;
  };
  // A trust message must name the connection's own device key: another device's key, no key, or
  // the right key on a connection without identity are all refused alike. An acknowledgement has
  // to carry a known operation as text, so both "other" and the number 1 fail.
  const std::vector<Case> cases = {
      {R"({"type":"transfer_control","taskId":"t1","control":"x"})", true, "invalid_transfer_control"},
      {R"({"type":"transfer_control","taskId":"t1"})", true, "invalid_transfer_control"},
      {R"({"type":"trust_granted","deviceKey":")" + bob.keyId() + R"(","folders":[]})", true,
       "invalid_trusted_identity"},
      {R"({"type":"trust_revoked"})", true, "invalid_trusted_identity"},
      {R"({"type":"trust_revoked","deviceKey":")" + alice.keyId() + "\"}", false, "invalid_trusted_identity"},
      {R"({"type":"trust_pairing_requested"})", false, "invalid_pairing_identity"},
      {R"({"type":"trust_state_ack","operation":"other"})", true, "invalid_trust_ack"},
      {R"({"type":"trust_state_ack","operation":1})", true, "invalid_trust_ack"},
      {R"({"type":"mystery"})", true, "unsupported_message_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Skips check, as the rows without identity test a rule of eventFor and not the signature
    // rules.
    CheckedPeerMessage checked;
    checked.message = PeerProtocol::envelope(json::parse(c.message).as_object(), 1);
    checked.type = std::string(checked.message.at("type").as_string());
    EXPECT_EQ(codeOf([&] { PeerProtocol::eventFor(checked, c.withIdentity ? withKeys : withoutKeys); }),
              c.code);
  }
}

// Compares serialized text, not JSON values, because object equality ignores member order and
// would hide a change in the wire format.
TEST_F(PeerProtocolTest, BuildersWriteTheWireMembersInOrder) {
  // A null plan is written as null, while the absent optional objects and the false flag leave no
  // member behind.
  EXPECT_EQ(json::serialize(PeerProtocol::transferResponse("t1", false, std::nullopt, nullptr, std::nullopt,
                                                           std::nullopt, false)),
            R"({"type":"transfer_response","taskId":"t1","accepted":false,"reason":null,"plan":null})");
  // With every argument set, the optional members follow plan in a fixed order.
  EXPECT_EQ(
      json::serialize(PeerProtocol::transferResponse("t1", true, std::string("busy"), json::object{{"p", 1}},
                                                     json::object{{"d", 1}}, json::object{{"b", 2}}, true)),
      R"({"type":"transfer_response","taskId":"t1","accepted":true,"reason":"busy","plan":{"p":1},)"
      R"("directTcpV5":{"d":1},"backgroundHttpV1":{"b":2},"backgroundHttpRequested":true})");
  EXPECT_EQ(json::serialize(PeerProtocol::signatureRequest("t1", "r1", "sample", json::array{1}, 5, 9)),
            R"({"type":"signature_request","taskId":"t1","requestId":"r1","kind":"sample","items":[1],)"
            R"("progressOffset":5,"progressTotal":9})");
  EXPECT_EQ(json::serialize(PeerProtocol::trustGranted("dk", "Me", "Linux", json::array{})),
            R"({"type":"trust_granted","deviceKey":"dk","name":"Me","platform":"Linux","folders":[]})");
  // A null task id is written out and not dropped, so a rejection can be built even when there is
  // no id to name.
  EXPECT_EQ(json::serialize(PeerProtocol::manifestRejected(nullptr, "invalid_manifest_header")),
            R"({"type":"manifest_rejected","taskId":null,"reason":"invalid_manifest_header"})");
  // The envelope's members come first, but a value in the message wins: protocolVersion stays in
  // second place and carries 7 instead of 1.
  EXPECT_EQ(
      json::serialize(PeerProtocol::envelope(json::object{{"type", "ping"}, {"protocolVersion", 7}}, 1)),
      R"({"service":"marrobel-peer","protocolVersion":7,"type":"ping"})");

  // One file more than a full page of 250, which gives the smallest second page.
  const TransferTask task = taskWithFiles(251);
  const json::object offer = PeerProtocol::transferOffer(task, "Sender", "peer-a");
  const json::object& header = offer.at("task").as_object();
  std::vector<std::string> keys;
  // Collects the keys in stored order, which is the order they are serialized in.
  for (const auto& entry : header) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"taskId", "createdAt", "senderName", "senderInstanceId",
                                            "destinationInstanceId", "totalBytes", "resume", "manifestDigest",
                                            "fileCount", "pageCount", "livePhotoDigest", "deliveryMode",
                                            "destinationFolderId", "destinationFolderName"}));
  EXPECT_EQ(header.at("fileCount").as_int64(), 251);
  EXPECT_EQ(header.at("pageCount").as_int64(), 2);
  EXPECT_EQ(header.at("manifestDigest").as_string(), task.manifestDigest);
  EXPECT_EQ(header.at("totalBytes").as_int64(), task.totalBytes());
  // Pages count from 0, so page 1 is the second: it starts at index 250 and holds the single
  // remaining file. The item index runs through the whole task and does not restart on each page.
  const json::object last = PeerProtocol::manifestPage(task, 1);
  EXPECT_EQ(last.at("startIndex").as_int64(), 250);
  EXPECT_EQ(last.at("items").as_array().size(), 1u);
  EXPECT_EQ(last.at("items").as_array()[0].as_object().at("index").as_int64(), 250);
}

TEST_F(PeerProtocolTest, SanitizersKeepOnlyWellFormedValues) {
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and "\x01B" would be one character. The outer spaces and both control characters go, then the
  // text is cut to 64: A, B and 62 of the 100 c's.
  json::value name(std::string("  A\x01") + "B\x7F" + std::string(100, 'c') + "  ");
  EXPECT_EQ(PeerProtocol::sanitizeName(&name, "Unnamed device"), "AB" + std::string(62, 'c'));
  // Nothing is left after trimming, so the fallback is used just as for a missing value.
  json::value blank = "   ";
  EXPECT_EQ(PeerProtocol::sanitizeName(&blank, "Unnamed device"), "Unnamed device");
  EXPECT_EQ(PeerProtocol::sanitizeName(nullptr, "unknown"), "unknown");
  // 63 plus 2 units would make 65, over the limit of 64. The character is dropped whole, so no
  // broken half of it remains.
  json::value emoji(std::string(63, 'a') + "\xF0\x9F\x98\x80");  // the emoji needs two code units: cut off
  EXPECT_EQ(PeerProtocol::sanitizeName(&emoji, ""), std::string(63, 'a'));

  json::value shortKey(std::string(15, 'a'));
  // Long enough at 21 characters, so it is the slash that gets it refused.
  json::value slashKey(std::string(20, 'a') + "/");
  // Surrounding spaces are trimmed before the key is judged, and the result comes back without
  // them.
  json::value goodKey(" " + alice.keyId() + " ");
  EXPECT_EQ(PeerProtocol::sanitizeDeviceKey(&shortKey), "");
  EXPECT_EQ(PeerProtocol::sanitizeDeviceKey(&slashKey), "");
  EXPECT_EQ(PeerProtocol::sanitizeDeviceKey(&goodKey), alice.keyId());
  json::value badPublic = "abc";
  json::value goodPublic(alice.publicKey());
  // A malformed key becomes an empty string and not an error, so callers have to treat empty as no
  // key.
  EXPECT_EQ(PeerProtocol::sanitizePublicKey(&badPublic), "");
  EXPECT_EQ(PeerProtocol::sanitizePublicKey(&goodPublic), alice.publicKey());
}

TEST(NonceRegistryTest, RemembersPerKeyWithinTheSignatureWindowOnly) {
  NonceRegistry nonces;
  // A fixed start in milliseconds. The third argument of remember is the time of signing and the
  // fourth the current time, so tests can move the latter without a clock.
  const std::int64_t t0 = 1'700'000'000'000;
  EXPECT_TRUE(nonces.remember("keyA", "n1", t0, t0));
  EXPECT_FALSE(nonces.remember("keyA", "n1", t0, t0 + 10));  // replay, whatever the connection
  EXPECT_TRUE(nonces.remember("keyB", "n1", t0, t0 + 10));   // another signer's nonce is its own
  // At the window's edge the signature still verifies, so the nonce is still refused.
  EXPECT_FALSE(nonces.remember("keyA", "n1", t0, t0 + PeerProtocol::kSignatureWindowMillis));
  // Past it, the signature itself is refused: the nonce is forgotten and the memory shrinks.
  EXPECT_TRUE(nonces.remember("keyA", "n2", t0 + 400'000, t0 + 400'000));
  // Only n2 is left: storing it at 400 s dropped the n1 entries of both keys, not just those of
  // the key in use.
  EXPECT_EQ(nonces.size(), 1u);
}

}  // namespace
}  // namespace marrobel::testing
