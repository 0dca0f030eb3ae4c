/*
 * Gives the device one long-lived Ed25519 key and uses it to sign and check JSON messages. The
 * load step finds or makes a 32-byte seed, the key pair comes from that seed, and the key id is a
 * hash of the public half. Signer and verifier must arrive at the same bytes, so both write the
 * message with its authentication block, minus the signature, as canonical JSON into a per-thread
 * buffer and work on that text. Key ids, pairing codes and fingerprints need public keys alone, so
 * those functions are static.
 */
#include "app/services/identity/device_identity_service.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "app/platform/preference_store.hpp"
#include "app/platform/secure_storage.hpp"
#include "app/services/identity/canonical_json.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"

#include "app/services/identity/imports.hpp"

namespace marrobel::identity {

namespace {

// Ties the OpenSSL handles to unique_ptr, so the early returns and throws below release them.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

constexpr std::size_t kPublicKeyLength = 32;
constexpr std::size_t kSignatureLength = 64;

bool isNonceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A nonce made here is 18 random bytes, which base64url writes as 24 characters, well inside the
// 16 to 128 allowed. The alphabet has no "=", so padded text is refused.
bool isValidNonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 128) return false;
  for (char c : nonce) {
    if (!isNonceChar(c)) return false;
  }
  return true;
}

// A stored seed: base64url (padding optional) of exactly 32 bytes.
std::optional<Bytes> parseSeed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = base64UrlDecode(*text);
  if (!bytes || bytes->size() != DeviceIdentityService::seedLength) return std::nullopt;
  return bytes;
}

// The canonical text of the message being signed or verified. Kept for the thread's life, so that a large
// message (a manifest page) does not grow a fresh string each time.
std::string& canonicalBuffer() {
  // The next signing or verification on the same thread overwrites this text, so a caller must be
  // done with the returned reference before then. Being per thread, it needs no lock when workers
  // sign in parallel.
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The service holds it through a
// shared_ptr, so the key is freed with the last copy of the service.
struct DeviceIdentityService::Key {
  PkeyPtr pkey;
};

// Wrong lengths and OpenSSL failures all come back as false, so a caller cannot tell a bad
// signature from a bad key.
bool DeviceIdentityService::verifyEd25519(ByteSpan publicKey, ByteSpan message, ByteSpan signature) {
  if (publicKey.size() != kPublicKeyLength || signature.size() != kSignatureLength) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // for this key type.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL reports some errors with a negative number, which would count as true in a plain bool
  // test, hence the comparison with 1.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes DeviceIdentityService::sha256(ByteSpan data) {
  return Sha256::digest(data);
}

// The key id is computed from the member publicKey_, not from the moved-out parameter, so
// publicKey_ must stay declared before keyId_ in the class.
DeviceIdentityService::DeviceIdentityService(std::shared_ptr<const Key> key, std::string publicKey,
                                             NowSource now)
    : key_(std::move(key)),
      publicKey_(std::move(publicKey)),
      keyId_(keyIdForPublicKey(publicKey_)),
      now_(std::move(now)) {}

// A readable seed in secure storage wins and the legacy one is then dropped unread. An unreadable
// entry counts as absent and is overwritten by the legacy seed or by a new one.
DeviceIdentityService DeviceIdentityService::loadOrCreate(PreferenceStore& preferences,
                                                          SecureStorage& secureStorage, NowSource now) {
  const std::string storageName(seedStorageName);
  const std::string legacyKey(legacySeedPreferenceKey);
  const std::optional<std::string> stored = secureStorage.read(storageName);
  std::optional<Bytes> seed = parseSeed(stored);
  if (stored && !seed) logWarning("identity: the stored signing seed is unreadable; it is not used");

  if (preferences.containsKey(legacyKey)) {
    if (!seed) {
      seed = parseSeed(preferences.getString(legacyKey));
      if (seed) {
        // The write comes before the removal below: if it throws, the legacy seed is still in the
        // preferences for the next start.
        secureStorage.write(storageName, base64UrlEncode(*seed));
        logInfo("identity: moved the signing seed from the preferences into secure storage");
      }
    }
    // Removed whatever it held: the seed must not stay in the preferences.
    preferences.remove(legacyKey);
  }

  if (!seed) {
    seed = secureRandomBytes(seedLength);
    // Stored before the identity is returned, so a failed write ends the call instead of handing
    // out a key that would be gone after a restart.
    secureStorage.write(storageName, base64UrlEncode(*seed));
    logInfo("identity: created a new signing identity");
  }
  auto identity = fromSeed(*seed, std::move(now));
  // The key object has been built by now, so the raw seed bytes are wiped; OPENSSL_cleanse is used
  // because the compiler may drop an ordinary memset on memory about to be freed.
  OPENSSL_cleanse(seed->data(), seed->size());
  return identity;
}

DeviceIdentityService DeviceIdentityService::fromSeed(ByteSpan seed, NowSource now) {
  if (seed.size() != seedLength) {
    throw ArgumentError("seed", "Ed25519 seed must be 32 bytes, got " + std::to_string(seed.size()));
  }
  auto key = std::make_shared<Key>();
  key->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key->pkey) throw StateError("Ed25519 key derivation failed");
  Bytes publicKey(kPublicKeyLength);
  // Passed in as the room available and set by OpenSSL to the bytes written, which is why it is
  // compared again afterwards.
  std::size_t length = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(key->pkey.get(), publicKey.data(), &length) != 1 ||
      length != kPublicKeyLength) {
    throw StateError("Ed25519 public key unavailable");
  }
  // An empty clock is replaced by the system clock, as calling an empty std::function would throw.
  return DeviceIdentityService(std::move(key), base64UrlEncode(publicKey),
                               now ? std::move(now) : NowSource(systemNow));
}

// Each call has its own context and just reads the shared key, so signing does not change the
// service.
Bytes DeviceIdentityService::sign(ByteSpan data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) {
    throw StateError("Ed25519 signing failed");
  }
  Bytes signature(kSignatureLength);
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1 ||
      length != kSignatureLength) {
    throw StateError("Ed25519 signing failed");
  }
  return signature;
}

// Both alphabets differ in two characters, so "+" and "/" are mapped to "-" and "_" and a single
// decoder serves both.
std::optional<Bytes> DeviceIdentityService::decodeLenientBase64(std::string_view text) {
  std::string normalised(text);
  for (char& c : normalised) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return base64UrlDecode(normalised);
}

// Hashing the decoded bytes rather than the text gives one id for every accepted spelling of a
// key. Callers use the empty result as the sign of an invalid key.
std::string DeviceIdentityService::keyIdForPublicKey(std::string_view publicKey) {
  const auto bytes = decodeLenientBase64(publicKey);
  if (!bytes || bytes->size() != kPublicKeyLength) return {};
  return base64UrlEncode(sha256(*bytes));
}

std::string DeviceIdentityService::canonicalJson(const boost::json::object& message) {
  return identity::canonicalJson(message);
}

// The explicit copy is an rvalue and so selects the overload below; passing `message` itself would
// call this function again without end.
boost::json::object DeviceIdentityService::authenticate(const boost::json::object& message) const {
  return authenticate(boost::json::object(message));
}

boost::json::object DeviceIdentityService::authenticate(boost::json::object&& message) const {
  return authenticate(std::move(message), signingTime());
}

std::int64_t DeviceIdentityService::signingTime() const {
  return toEpochMillis(now_());
}

// The block is built without its signature, signed together with the message, and completed
// afterwards.
boost::json::object DeviceIdentityService::authenticate(boost::json::object&& message,
                                                        std::int64_t signedAt) const {
  boost::json::object block;
  block["algorithm"] = "Ed25519";
  block["publicKey"] = publicKey_;
  block["keyId"] = keyId_;
  block["signedAt"] = signedAt;
  block["nonce"] = base64UrlEncode(secureRandomBytes(nonceLength));

  std::string& canonical = canonicalBuffer();
  // The value takes a copy of the block, which must remain usable for the signature. Any
  // "authentication" member already in the message is left out of the signed text.
  writeCanonicalJson(canonical, message, "authentication", boost::json::value(block));
  block["signature"] = base64UrlEncode(sign(asBytes(canonical)));
  message["authentication"] = std::move(block);
  return std::move(message);
}

// Checks run from the block's shape through nonce, key id and time to the signature, so malformed
// or stale messages are dropped before the costly canonical text and curve work.
std::optional<VerifiedDeviceSignature> DeviceIdentityService::verify(const boost::json::object& message,
                                                                     DateTime now) {
  const auto* authValue = message.if_contains("authentication");
  if (!authValue || !authValue->is_object()) return std::nullopt;
  const auto& auth = authValue->get_object();

  const auto* algorithm = auth.if_contains("algorithm");
  if (!algorithm || !algorithm->is_string() || algorithm->get_string() != "Ed25519") return std::nullopt;

  const auto* publicKey = auth.if_contains("publicKey");
  const auto* keyId = auth.if_contains("keyId");
  const auto* nonce = auth.if_contains("nonce");
  const auto* signature = auth.if_contains("signature");
  const auto* signedAtValue = auth.if_contains("signedAt");
  if (!publicKey || !publicKey->is_string() || !keyId || !keyId->is_string() || !nonce ||
      !nonce->is_string() || !signature || !signature->is_string() || !signedAtValue) {
    return std::nullopt;
  }
  std::int64_t signedAt = 0;
  // An integer may be held as signed or unsigned, so both are taken if they fit in int64. A double
  // is refused even when it is integral.
  if (signedAtValue->is_int64()) {
    signedAt = signedAtValue->get_int64();
  } else if (signedAtValue->is_uint64() &&
             signedAtValue->get_uint64() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    signedAt = static_cast<std::int64_t>(signedAtValue->get_uint64());
  } else {
    return std::nullopt;
  }

  const std::string_view nonceText = nonce->get_string();
  if (!isValidNonce(nonceText)) return std::nullopt;

  const std::string_view publicKeyText = publicKey->get_string();
  const std::string_view keyIdText = keyId->get_string();
  const std::string expectedKeyId = keyIdForPublicKey(publicKeyText);
  // The id must match the key by exact text, so a padded or otherwise respelled id fails although
  // the key itself may use either alphabet.
  if (expectedKeyId.empty() || expectedKeyId != keyIdText) return std::nullopt;

  // |now - signedAt| <= 300 s, computed without overflow for any signedAt.
  const std::int64_t nowMillis = toEpochMillis(now);
  // With plain int64 a signedAt near the minimum would overflow the subtraction. A skew of 300000
  // or -300000 ms passes, 300001 does not.
  const __int128 skew = static_cast<__int128>(nowMillis) - static_cast<__int128>(signedAt);
  const __int128 limit = maxSignatureAge.count();
  if (skew > limit || skew < -limit) return std::nullopt;

  const auto keyBytes = decodeLenientBase64(publicKeyText);
  const auto signatureBytes = decodeLenientBase64(signature->get_string());
  if (!keyBytes || keyBytes->size() != kPublicKeyLength || !signatureBytes ||
      signatureBytes->size() != kSignatureLength) {
    return std::nullopt;
  }

  std::string& canonical = canonicalBuffer();
  try {
    // Everything but the signature stays in the block, so members beyond the known five are
    // covered too. The erase may reorder members, which does not matter because the canonical form
    // sorts them.
    boost::json::object block = auth;
    block.erase("signature");
    writeCanonicalJson(canonical, message, "authentication", boost::json::value(std::move(block)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!verifyEd25519(*keyBytes, asBytes(canonical), *signatureBytes)) return std::nullopt;
  return VerifiedDeviceSignature{std::string(publicKeyText), std::string(keyIdText), std::string(nonceText)};
}

// Works on the key texts as given, without decoding them, so both devices must use the same
// spelling. Sorting the two first makes the result independent of which side is A.
std::string DeviceIdentityService::pairingCodeFor(std::string_view publicKeyA, std::string_view publicKeyB) {
  if (publicKeyA.empty() || publicKeyB.empty()) return {};
  if (utf16Less(publicKeyB, publicKeyA)) std::swap(publicKeyA, publicKeyB);
  std::string input(pairingLabel);
  // The zero bytes mark where each part ends; without them "ab" + "c" and "a" + "bc" would hash
  // alike.
  input += '\0';
  input += publicKeyA;
  input += '\0';
  input += publicKeyB;
  const Bytes digest = sha256(asBytes(input));
  // Takes the first three digest bytes as a big-endian number: 01 02 03 gives 66051, which is
  // padded to "066051" and shown as "066 051".
  const std::uint32_t value = ((static_cast<std::uint32_t>(digest[0]) << 16) |
                               (static_cast<std::uint32_t>(digest[1]) << 8) | digest[2]) %
                              1'000'000;
  std::string digits = std::to_string(value);
  digits.insert(0, 6 - digits.size(), '0');
  return digits.substr(0, 3) + " " + digits.substr(3);
}

// A valid key's id has 43 characters, so the length test catches the empty id of an invalid key.
// The result is 19 characters long with its three spaces.
std::string DeviceIdentityService::fingerprint(std::string_view publicKey) {
  const std::string keyId = keyIdForPublicKey(publicKey);
  if (keyId.size() < 16) return {};
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    char c = keyId[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

}  // namespace marrobel::identity
