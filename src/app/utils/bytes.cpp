/*
 * Converts between raw bytes and big-endian integers, hex and base64, and offers an OpenSSL-backed
 * comparison and random source. The append functions write through the put functions, and both
 * base64 variants share one encoder and one decoder, differing in alphabet and padding. Malformed
 * text comes back as nullopt, whereas a failing random source throws. The put and get functions
 * check no lengths, so the caller must supply enough room.
 */
#include "app/utils/bytes.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "app/utils/errors.hpp"

namespace marrobel {

void putU16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}
// The shift falls from 24 to 0, so the highest byte lands first: 0x01020304 is stored as 01 02 03
// 04.
void putU32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void putU64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint16_t getU16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
std::uint32_t getU32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}
std::uint64_t getU64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}
void appendU16(Bytes& out, std::uint16_t v) {
  std::uint8_t b[2];
  putU16(b, v);
  out.insert(out.end(), b, b + 2);
}
void appendU32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  putU32(b, v);
  out.insert(out.end(), b, b + 4);
}
void appendU64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  putU64(b, v);
  out.insert(out.end(), b, b + 8);
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts a 64-symbol alphabet so that decoding costs one lookup per character. Characters outside
// the alphabet, '=' included, map to -1.
std::array<std::int8_t, 256> reverseTable(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

std::string encode64(ByteSpan bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four symbols: 4 bytes reserve (4 + 2) / 3 * 4 = 8. Without
  // padding this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte fills two symbols, the second ending in four zero bits: 0x41 gives the
  // values 16 and 16, written QQ, or QQ== with padding.
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols strictly: a lone trailing symbol is invalid, unused trailing bits must be zero.
std::optional<Bytes> decode64(std::string_view text, const std::array<std::int8_t, 256>& table) {
  // One symbol beyond a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written. For QQ, acc reaches 1040, yields byte 65 and leaves
      // 0; for QR it reaches 1041, leaves 1 and is refused after the loop.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;
  return out;
}

// With `required` set, the length must be a multiple of four; otherwise that holds only for text
// that ends in padding. At most two '=' are removed, so a third stays in the text and makes
// decode64() refuse it.
std::string_view stripExactPadding(std::string_view text, bool required, bool& ok) {
  ok = true;
  if (required && text.size() % 4 != 0) {
    ok = false;
    return text;
  }
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 0) {
    if (text.size() % 4 != 0) {
      ok = false;
      return text;
    }
    text.remove_suffix(padding);
  }
  return text;
}
}  // namespace

std::string toHex(ByteSpan bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

// Uppercase is refused here although fromHex() takes it, so a digest has one accepted spelling.
bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string base64Encode(ByteSpan bytes) {
  return encode64(bytes, kStd, true);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  static const auto table = reverseTable(kStd);
  bool ok = false;
  text = stripExactPadding(text, true, ok);
  if (!ok) return std::nullopt;
  return decode64(text, table);
}

std::string base64UrlEncode(ByteSpan bytes) {
  return encode64(bytes, kUrl, false);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  static const auto table = reverseTable(kUrl);
  bool ok = false;
  text = stripExactPadding(text, false, ok);
  if (!ok) return std::nullopt;
  return decode64(text, table);
}

bool constantTimeEquals(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  // An empty span may carry a null pointer, so it is settled before CRYPTO_memcmp().
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes secureRandomBytes(std::size_t count) {
  Bytes out(count);
  // RAND_bytes() reports success as 1; any other result throws, so an unfilled buffer is not
  // returned.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw StateError("secure random source failed");
  }
  return out;
}

std::uint32_t secureRandomU32() {
  Bytes b = secureRandomBytes(4);
  return getU32(b.data());
}

}  // namespace marrobel
