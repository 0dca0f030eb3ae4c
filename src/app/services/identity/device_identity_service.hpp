#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/bytes.hpp"
#include "app/utils/time.hpp"

#include "app/services/identity/imports.hpp"

namespace marrobel::platform {
class PreferenceStore;
class SecureStorage;
}  // namespace marrobel::platform

namespace marrobel::identity {

// What a successful verification of a signed message tells about its signer (texts exactly as they stood in
// the authentication block).
struct VerifiedDeviceSignature {
  std::string publicKey;
  std::string keyId;
  std::string nonce;
  bool operator==(const VerifiedDeviceSignature&) const = default;
};

// The device's long-lived Ed25519 signing identity, its derived identifiers and the signed envelope of peer
// messages. Immutable; copies share the key.
class DeviceIdentityService {
 public:
  // Where earlier versions kept the seed (base64url text); moved into secure storage once.
  static constexpr std::string_view legacySeedPreferenceKey = "marrobel.identity.ed25519_seed.v1";
  // The seed's entry in secure storage.
  static constexpr std::string_view seedStorageName = "marrobel.identity.ed25519_seed.v1";
  // The constant that both devices mix into the pairing code.
  static constexpr std::string_view pairingLabel = "marrobel-pairing-v1";
  // Signatures further than this from the receiver's clock are refused (exactly this far still passes).
  static constexpr std::chrono::milliseconds maxSignatureAge{300'000};
  static constexpr std::size_t seedLength = 32;
  static constexpr std::size_t nonceLength = 18;

  // Start-up: the seed from secure storage; else the one that earlier versions kept under
  // `legacySeedPreferenceKey` (moved into secure storage); else a new random seed, stored in secure storage.
  // The legacy preference is removed whenever it exists. Storage failures propagate.
  static DeviceIdentityService loadOrCreate(PreferenceStore& preferences, SecureStorage& secureStorage,
                                            NowSource now = systemNow);

  // Derives the key pair from a 32-byte seed; ArgumentError("seed") for any other length. `now` is the clock
  // of signing times (signedAt).
  static DeviceIdentityService fromSeed(ByteSpan seed, NowSource now = systemNow);

  // base64url (no padding) of SHA-256 of the 32 key bytes; the key may be written in either base64 alphabet,
  // with or without exact padding. Anything that does not decode to exactly 32 bytes gives "".
  static std::string keyIdForPublicKey(std::string_view publicKey);

  static std::string canonicalJson(const boost::json::object& message);

  // A copy of `message` with an "authentication" block (algorithm, publicKey, keyId, signedAt, nonce,
  // signature) that signs the canonical JSON of the message with the block's first five members. An existing
  // "authentication" member is replaced. Raises ArgumentError when the message cannot be written canonically
  // (a non-finite number, invalid UTF-8).
  boost::json::object authenticate(const boost::json::object& message) const;
  // The same on a message that the caller gives up: signed in place, without copying it.
  boost::json::object authenticate(boost::json::object&& message) const;
  // The same with a given signing time (milliseconds since the epoch, normally `signingTime()` read on the
  // core loop): safe to call from worker threads, which sign large offers a share each.
  boost::json::object authenticate(boost::json::object&& message, std::int64_t signedAt) const;
  // Now, as a signature's "signedAt".
  std::int64_t signingTime() const;

  // The raw Ed25519 signature (64 bytes) of `data` with this device's key.
  Bytes sign(ByteSpan data) const;
  // Whether `signature` is a valid Ed25519 signature of `data` by the 32-byte `publicKey`.
  static bool verifyEd25519(ByteSpan publicKey, ByteSpan data, ByteSpan signature);

  // Checks a received message's authentication block; the first failing check gives nullopt. Replay is not
  // checked here.
  static std::optional<VerifiedDeviceSignature> verify(const boost::json::object& message, DateTime now);
  static std::optional<VerifiedDeviceSignature> verify(const boost::json::object& message) {
    return verify(message, systemNow());
  }

  // The six-digit code both devices show while pairing ("042 917"); "" when either key is empty. Symmetric.
  static std::string pairingCodeFor(std::string_view publicKeyA, std::string_view publicKeyB);
  std::string pairingCode(std::string_view peerPublicKey) const {
    return pairingCodeFor(publicKey_, peerPublicKey);
  }

  // The first 16 characters of the key id, upper-cased, in four groups of four ("AB3D -X_Q ..."); "" for a
  // key that is not valid.
  static std::string fingerprint(std::string_view publicKey);

  // Base64url (no padding), 43 characters each.
  const std::string& publicKey() const { return publicKey_; }
  const std::string& keyId() const { return keyId_; }

  // SHA-256 of bytes (32 raw bytes).
  static Bytes sha256(ByteSpan data);

  // Decodes base64 in either alphabet, padding optional but exact when present, canonical trailing bits.
  static std::optional<Bytes> decodeLenientBase64(std::string_view text);

 private:
  struct Key;
  DeviceIdentityService(std::shared_ptr<const Key> key, std::string publicKey, NowSource now);

  std::shared_ptr<const Key> key_;
  std::string publicKey_;
  std::string keyId_;
  NowSource now_;
};

}  // namespace marrobel::identity
