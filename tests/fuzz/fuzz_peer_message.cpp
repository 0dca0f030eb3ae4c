// Peer messages as they arrive on a WebSocket: the checks every frame passes, then the event it becomes.
//
// Input: one mode byte, then the frame. Mode bit 0: the frame is taken as received (text or binary frame by
// bit 1, on a connection that has or has not proved its keys by bit 2). Otherwise the frame is read as a
// JSON object and signed by a fixed peer identity first, as a well-behaved peer would send it, so that the
// fuzzer reaches the event decoding behind the signature check.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/services/identity/device_identity_service.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/time.hpp"
#include "fuzz_support.hpp"

#include "app/services/peer/imports.hpp"

namespace json = boost::json;
using namespace marrobel;
using namespace marrobel::peer;

namespace {

const DateTime kNow = fromEpochMillis(1'700'000'000'000);

const DeviceIdentityService& peerIdentity() {
  static const DeviceIdentityService identity =
      DeviceIdentityService::fromSeed(Bytes(32, 0x42), [] { return kNow; });
  return identity;
}

void decodeEvent(const CheckedPeerMessage& checked, const PeerConnectionKeys& keys) {
  const PeerSenderView from{"peer-instance", "Peer", "linux", keys};
  try {
    std::optional<PeerEvent> event = PeerProtocol::eventFor(checked, from);
    if (event) {
      // Every event names its type, and an event from a peer carries the connection's verified keys.
      FUZZ_CHECK(!peerEventType(*event).empty());
      const PeerEventOrigin& origin = peerEventOrigin(*event);
      if (!std::holds_alternative<PeerErrorEvent>(*event)) {
        FUZZ_CHECK(origin.deviceKey == keys.deviceKey && origin.identityPublicKey == keys.identityPublicKey);
      }
    }
  } catch (const PeerMessageError& error) {
    FUZZ_CHECK(!error.code().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzReader in(data, size);
  const std::uint8_t mode = in.byte();
  const PeerConnectionKeys proved{peerIdentity().keyId(), peerIdentity().publicKey()};

  if ((mode & 1) != 0) {
    const bool binary = (mode & 2) != 0;
    const PeerConnectionKeys keys = (mode & 4) != 0 ? proved : PeerConnectionKeys{};
    try {
      CheckedPeerMessage checked = PeerProtocol::check(in.rest(), binary, false, keys, kNow);
      // Nobody holds the fixed identity's key but this target: a frame taken as received cannot carry its
      // valid signature unless the corpus copied one, so a proved connection only passes signed frames.
      if (!keys.identityPublicKey.empty()) FUZZ_CHECK(checked.signature.has_value());
      decodeEvent(checked, keys);
    } catch (const PeerMessageError& error) {
      FUZZ_CHECK(!error.code().empty());
    }
    return 0;
  }

  boost::system::error_code error;
  json::value parsed = jsonParse(in.rest(), error);
  if (error || !parsed.is_object()) return 0;
  const json::object& message = parsed.get_object();
  std::string text;
  try {
    text = PeerProtocol::signedText(peerIdentity(), message, PeerProtocol::kVersion);
  } catch (const MarrobelError&) {
    return 0;  // not writable canonically (cannot come from the parser, but the builder may refuse)
  }
  // A message that does not override the envelope or claim an identity passes every check when its own
  // peer signs it, and the check reports that peer's signature.
  const bool plain = !message.contains("service") && !message.contains("protocolVersion") &&
                     !message.contains("identityPublicKey") && !message.contains("deviceKey") &&
                     !message.contains("authentication");
  const json::value* type = message.if_contains("type");
  const bool hello = type != nullptr && type->is_string() &&
                     (type->get_string() == "hello" || type->get_string() == "hello_ack");
  try {
    CheckedPeerMessage checked = PeerProtocol::check(text, false, false, proved, kNow);
    FUZZ_CHECK(checked.signature && checked.signature->publicKey == proved.identityPublicKey);
    // The same nonce is refused the second time within the window.
    NonceRegistry nonces;
    const std::int64_t now = toEpochMillis(kNow);
    FUZZ_CHECK(
        nonces.remember(checked.signature->publicKey, checked.signature->nonce, checked.signedAtMillis, now));
    FUZZ_CHECK(!nonces.remember(checked.signature->publicKey, checked.signature->nonce,
                                checked.signedAtMillis, now));
    decodeEvent(checked, proved);
  } catch (const PeerMessageError& failure) {
    // Non-integer numbers too: each reads back as the double it was written from (corpus: double_member).
    if (plain && !hello && text.size() <= PeerProtocol::kMaxMessageBytes) {
      std::fprintf(stderr, "refused own peer's message: %s\n%s\n", failure.code().c_str(), text.c_str());
      std::abort();
    }
  }
  return 0;
}
