#include "app/services/identity/canonical_json.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/utils/errors.hpp"

#include "app/services/identity/imports.hpp"

namespace marrobel::identity {

namespace {

std::uint8_t byteAt(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

// One character of generalised UTF-8 at text[i]: well-formed UTF-8, or the three-byte form of a surrogate
// (ED A0..BF xx), the only way a lone surrogate can stand in a UTF-8 string. Gives its length (0 for an
// overlong form, a value above U+10FFFF, a stray continuation byte or a truncated sequence) and its value.
std::size_t decodeAt(std::string_view text, std::size_t i, std::uint32_t& point) {
  const std::uint8_t b0 = byteAt(text, i);
  std::size_t length = 0;
  if (b0 < 0x80) {
    point = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    point = b0 & 0x1F;
    length = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    point = b0 & 0x0F;
    length = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    point = b0 & 0x07;
    length = 4;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byteAt(text, i + k);
    if ((b & 0xC0) != 0x80) return 0;
    point = (point << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kMin[length] || point > 0x10FFFF) return 0;
  return length;
}

bool isHigh(std::uint32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(std::uint32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Whether text[i] starts the three-byte form of a low surrogate.
bool lowSurrogateAt(std::string_view text, std::size_t i, std::uint32_t& unit) {
  return i + 3 <= text.size() && byteAt(text, i) == 0xED && decodeAt(text, i, unit) == 3 && isLow(unit);
}

// Decodes generalised UTF-8 into UTF-16 code units; a high surrogate followed by a low one (each in its
// three-byte form) is the same pair of units as the four-byte character. Invalid input gives false.
bool toUtf16(std::string_view text, std::u16string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t point = 0;
    const std::size_t length = decodeAt(text, i, point);
    if (length == 0) return false;
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return true;
}

// The first UTF-16 code unit of a character (its lead surrogate beyond U+FFFF).
std::uint32_t firstUnit(std::uint32_t point) {
  return point >= 0x10000 ? 0xD800 + ((point - 0x10000) >> 10) : point;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, std::uint32_t unit) {
  const char escape[6] = {'\\',
                          'u',
                          kHexDigits[(unit >> 12) & 15],
                          kHexDigits[(unit >> 8) & 15],
                          kHexDigits[(unit >> 4) & 15],
                          kHexDigits[unit & 15]};
  out.append(escape, sizeof escape);
}

void appendUtf8(std::string& out, std::uint32_t point) {
  const char bytes[4] = {
      static_cast<char>(0xF0 | (point >> 18)), static_cast<char>(0x80 | ((point >> 12) & 0x3F)),
      static_cast<char>(0x80 | ((point >> 6) & 0x3F)), static_cast<char>(0x80 | (point & 0x3F))};
  out.append(bytes, sizeof bytes);
}

// Printable ASCII other than `"` and `\` is copied in runs; only the rest is looked at one character at a
// time.
void writeString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t c = byteAt(text, i);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          appendUnicodeEscape(out, c);
      }
      run = ++i;
      continue;
    }
    std::uint32_t point = 0;
    const std::size_t length = decodeAt(text, i, point);
    if (length == 0) throw ArgumentError("value", "Invalid UTF-8 in a string");
    std::uint32_t low = 0;
    if (isHigh(point) && lowSurrogateAt(text, i + 3, low)) {
      // Two halves that meet make one character, written as UTF-8.
      appendUtf8(out, 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00));
      i += 6;
    } else if (isHigh(point) || isLow(point)) {
      appendUnicodeEscape(out, point);
      i += length;
    } else {
      out.append(text.data() + i, length);
      i += length;
    }
    run = i;
  }
  out.append(text.data() + run, i - run);
  out += '"';
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

struct Member {
  std::string_view key;
  const boost::json::value* value;
};

void writeValue(std::string& out, const boost::json::value& value);

// Most objects of the protocol have a few dozen members at most: those are sorted without an allocation.
using Members = boost::container::small_vector<Member, 32>;

void writeMembers(std::string& out, Members& members) {
  // Keys of one object are distinct, so any sort gives the one order.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return utf16Less(a.key, b.key); });
  out += '{';
  bool first = true;
  for (const Member& member : members) {
    if (!first) out += ',';
    first = false;
    writeString(out, member.key);
    out += ':';
    writeValue(out, *member.value);
  }
  out += '}';
}

void writeObject(std::string& out, const boost::json::object& object, std::string_view replacedKey = {},
                 const boost::json::value* replacement = nullptr) {
  Members members;
  members.reserve(object.size() + 1);
  for (const auto& member : object) {
    if (replacement != nullptr && member.key() == replacedKey) continue;
    members.push_back({member.key(), &member.value()});
  }
  if (replacement != nullptr) members.push_back({replacedKey, replacement});
  writeMembers(out, members);
}

void writeValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      appendInteger(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      appendInteger(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      out += canonicalDouble(value.get_double());
      break;
    case boost::json::kind::string:
      writeString(out, value.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object:
      writeObject(out, value.get_object());
      break;
  }
}

}  // namespace

// UTF-8 byte order is code-point order, and that is UTF-16 order except where a character beyond U+FFFF
// (lead surrogate D800..DBFF) meets one in U+E000..U+FFFF or a lone surrogate. So the texts are compared
// bytewise up to their first difference, and only a difference between two non-ASCII characters is decoded.
bool utf16Less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
  std::size_t i = static_cast<std::size_t>(mismatch.first - a.begin());
  if (i == common) return a.size() < b.size();
  const std::uint8_t ca = byteAt(a, i);
  const std::uint8_t cb = byteAt(b, i);
  // An ASCII byte is a whole character and every unit of a non-ASCII character is above it.
  if (ca < 0x80 || cb < 0x80) return ca < cb;

  while (i > 0 && (byteAt(a, i) & 0xC0) == 0x80) --i;  // the start of the character both texts differ in
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  if (decodeAt(a, i, x) == 0 || decodeAt(b, i, y) == 0) return a < b;
  if ((x < 0x10000) == (y < 0x10000)) return x < y;
  if (firstUnit(x) != firstUnit(y)) return firstUnit(x) < firstUnit(y);
  // A character beyond U+FFFF against a lone lead surrogate of the same value: the units that follow decide.
  std::u16string ua;
  std::u16string ub;
  if (!toUtf16(a.substr(i), ua) || !toUtf16(b.substr(i), ub)) return a < b;
  return ua < ub;
}

std::string canonicalDouble(double value) {
  if (!std::isfinite(value)) throw ArgumentError("value", "Cannot write a non-finite number");
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest round-trip digits, in scientific form: "-d.ddde+XX".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t ePos = text.find('e');
  std::string_view mantissa = text.substr(0, ePos);
  const int exponent = std::atoi(std::string(text.substr(ePos + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int count = static_cast<int>(digits.size());

  if (exponent >= -6 && exponent < 21) {
    if (exponent >= 0) {
      if (count <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  out += std::to_string(std::abs(exponent));
  return out;
}

std::string canonicalJson(const boost::json::value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

std::string canonicalJson(const boost::json::object& object) {
  std::string out;
  writeObject(out, object);
  return out;
}

std::string canonicalJson(const boost::json::object& object, std::string_view key,
                          const boost::json::value& value) {
  std::string out;
  writeCanonicalJson(out, object, key, value);
  return out;
}

void writeCanonicalJson(std::string& out, const boost::json::object& object, std::string_view key,
                        const boost::json::value& value) {
  out.clear();
  writeObject(out, object, key, &value);
}

}  // namespace marrobel::identity
