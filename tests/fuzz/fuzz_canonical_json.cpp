// Canonical JSON and signature verification over any JSON a peer can send.
//
// Input: one JSON text. Properties: the canonical form reads back as JSON whose canonical form is the same
// bytes; verification of the message as received never throws; the message signed by a fixed identity
// verifies, and no longer does once a signed member changes.

#include <cstdint>
#include <string>

#include "app/services/identity/canonical_json.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/time.hpp"
#include "fuzz_support.hpp"

#include "app/services/identity/imports.hpp"

namespace json = boost::json;
using namespace marrobel;
using namespace marrobel::identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DateTime now = fromEpochMillis(1'700'000'000'000);
  static const DeviceIdentityService identity =
      DeviceIdentityService::fromSeed(Bytes(32, 0x07), [] { return now; });

  boost::system::error_code error;
  json::value value = jsonParse(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (error) return 0;

  // The parser gives valid UTF-8 only, but reads a number beyond the double range (1e400) as an infinity,
  // which has no canonical form: such a message can still be verified (and fails), never throws.
  std::string canonical;
  try {
    canonical = canonicalJson(value);
  } catch (const ArgumentError&) {
    if (value.is_object()) FUZZ_CHECK(!DeviceIdentityService::verify(value.get_object(), now));
    return 0;
  }
  json::value reread = jsonParse(canonical, error);
  FUZZ_CHECK(!error);
  // The canonical text is a fixed point: numbers too read back as the same double (corpus: double_reread).
  FUZZ_CHECK(canonicalJson(reread) == canonical);
  // Members in UTF-16 order: the order is a strict weak order over the keys it wrote.
  if (value.is_object()) {
    const json::object& object = reread.get_object();
    for (auto it = object.begin(); it != object.end(); ++it) {
      auto next = it;
      if (++next == object.end()) break;
      FUZZ_CHECK(!utf16Less(next->key(), it->key()));
    }
  }

  if (!value.is_object()) return 0;
  const json::object& message = value.get_object();
  (void)DeviceIdentityService::verify(message, now);

  json::object signed_ = identity.authenticate(message);
  const auto verified = DeviceIdentityService::verify(signed_, now);
  FUZZ_CHECK(verified && verified->publicKey == identity.publicKey() && verified->keyId == identity.keyId());
  // Any change to a signed member breaks the signature.
  signed_["fuzzTamper"] = 1;
  FUZZ_CHECK(!DeviceIdentityService::verify(signed_, now));
  return 0;
}
