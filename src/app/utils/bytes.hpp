#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marrobel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Big-endian integers. Readers expect the span to hold at least the integer's width (callers check lengths).
void putU16(std::uint8_t* out, std::uint16_t v);
void putU32(std::uint8_t* out, std::uint32_t v);
void putU64(std::uint8_t* out, std::uint64_t v);
std::uint16_t getU16(const std::uint8_t* in);
std::uint32_t getU32(const std::uint8_t* in);
std::uint64_t getU64(const std::uint8_t* in);
void appendU16(Bytes& out, std::uint16_t v);
void appendU32(Bytes& out, std::uint32_t v);
void appendU64(Bytes& out, std::uint64_t v);

// Lowercase hex.
std::string toHex(ByteSpan bytes);
// Strict: even length, only hex digits (either case); nullopt otherwise.
std::optional<Bytes> fromHex(std::string_view text);
// 64 lowercase hex digits.
bool isLowerHexDigest(std::string_view text);

// Base64, standard alphabet with padding.
std::string base64Encode(ByteSpan bytes);
// Strict standard decoding: correct padding, no whitespace, zero trailing bits; nullopt otherwise.
std::optional<Bytes> base64Decode(std::string_view text);
// Base64url without padding.
std::string base64UrlEncode(ByteSpan bytes);
// Strict URL-safe decoding without padding (a padded form is accepted when the padding is exact).
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Compares without an early exit (for secrets and authenticators).
bool constantTimeEquals(ByteSpan a, ByteSpan b);

// Cryptographically secure random bytes (OpenSSL); throws StateError when the source fails.
Bytes secureRandomBytes(std::size_t count);
std::uint32_t secureRandomU32();

}  // namespace marrobel
