/*
 * Reads and writes JSON, with typed access to object fields. The field readers look up a key,
 * check its kind and raise a FormatError whose code is given by the caller or derived from the
 * key. Parsing goes through one handler that converts decimals exactly. Lone UTF-16 surrogates,
 * which strict UTF-8 cannot hold, are kept in memory as three-byte sequences: the peer parser puts
 * them in, and the serialisers turn them back into escapes. Text without them takes the direct
 * route through the library.
 */
#include "app/utils/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "app/utils/errors.hpp"

namespace marrobel {

namespace json = boost::json;

namespace {

// Being noreturn, it lets the readers below use a value right after a failed check without a
// further branch.
[[noreturn]] void fail(std::string_view code) {
  throw FormatError(std::string(code));
}

// The failure codes of one field, built only when a failure is raised so that reading stays allocation-free.
struct Codes {
  // Both views borrow the caller's text, so a Codes must not outlive the call it was made for.
  std::string_view key;
  std::string_view explicitCode;  // empty: derived from the key

  [[noreturn]] void missing() const {
    if (!explicitCode.empty()) fail(explicitCode);
    fail("missing_" + snakeCase(key));
  }
  [[noreturn]] void invalid() const {
    if (!explicitCode.empty()) fail(explicitCode);
    fail("invalid_" + snakeCase(key));
  }
};

// Accepts the three number kinds. A fraction is cut toward zero, so 3.9 gives 3 and -3.9 gives -3;
// unsigned values above 2^63 - 1, infinities and NaN are invalid rather than wrapped.
std::int64_t toInt64(const json::value& value, const Codes& codes) {
  switch (value.kind()) {
    case json::kind::int64:
      return value.get_int64();
    case json::kind::uint64: {
      const std::uint64_t v = value.get_uint64();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) codes.invalid();
      return static_cast<std::int64_t>(v);
    }
    case json::kind::double_: {
      const double d = value.get_double();
      // 2^63 is exactly representable; every finite double in [-2^63, 2^63) truncates into range.
      constexpr double limit = 9223372036854775808.0;
      // The upper bound is excluded and the lower one allowed, as -2^63 fits the type and 2^63
      // does not. The check must precede the cast, which is undefined for values out of range.
      if (!std::isfinite(d) || d >= limit || d < -limit) codes.invalid();
      return static_cast<std::int64_t>(std::trunc(d));
    }
    default:
      codes.invalid();
  }
}

// A field that is present but null counts as missing, not as invalid. The reference points into
// the object and lives no longer than it does.
const json::value& required(const json::object& object, const Codes& codes) {
  const json::value* found = jsonFindNonNull(object, codes.key);
  if (found == nullptr) codes.missing();
  return *found;
}

// Absent and null both give a null pointer. The optional readers below forgive just that: a value
// of the wrong kind still raises the invalid code.
const json::value* optional(const json::object& object, const Codes& codes) {
  return jsonFindNonNull(object, codes.key);
}

std::string requireString(const json::object& object, const Codes& codes) {
  const json::value& v = required(object, codes);
  if (!v.is_string()) codes.invalid();
  return std::string(v.get_string());
}

bool requireBool(const json::object& object, const Codes& codes) {
  const json::value& v = required(object, codes);
  if (!v.is_bool()) codes.invalid();
  return v.get_bool();
}

// Hands out a reference into the parent, not a copy; the parent must stay alive and unchanged
// while it is used.
const json::object& requireObject(const json::object& object, const Codes& codes) {
  const json::value& v = required(object, codes);
  if (!v.is_object()) codes.invalid();
  return v.get_object();
}

const json::array& requireArray(const json::object& object, const Codes& codes) {
  const json::value& v = required(object, codes);
  if (!v.is_array()) codes.invalid();
  return v.get_array();
}

std::optional<std::string> optionalString(const json::object& object, const Codes& codes) {
  const json::value* v = optional(object, codes);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) codes.invalid();
  return std::string(v->get_string());
}

std::optional<std::int64_t> optionalInt64(const json::object& object, const Codes& codes) {
  const json::value* v = optional(object, codes);
  if (v == nullptr) return std::nullopt;
  return toInt64(*v, codes);
}

std::optional<bool> optionalBool(const json::object& object, const Codes& codes) {
  const json::value* v = optional(object, codes);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) codes.invalid();
  return v->get_bool();
}

// A null result means absent or null; otherwise the pointer refers into the parent object, as in
// the required form.
const json::object* optionalObject(const json::object& object, const Codes& codes) {
  const json::value* v = optional(object, codes);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) codes.invalid();
  return &v->get_object();
}

const json::array* optionalArray(const json::object& object, const Codes& codes) {
  const json::value* v = optional(object, codes);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) codes.invalid();
  return &v->get_array();
}

// An explicit code must not be empty, or it would read as "derive from the key".
Codes explicitCodes(std::string_view key, std::string_view code) {
  return Codes{key, code.empty() ? std::string_view("invalid_json") : code};
}

}  // namespace

// Puts an underscore before each ASCII capital except one at the very start: "fileName" gives
// "file_name", and "URL" gives "u_r_l". Other bytes pass unchanged.
std::string snakeCase(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

bool jsonIsNumber(const json::value& value) {
  return value.is_int64() || value.is_uint64() || value.is_double();
}

std::int64_t jsonToInt64(const json::value& value, std::string_view code) {
  // The key may be empty here, because explicitCodes guarantees a non-empty code and the key is
  // then never read.
  return toInt64(value, explicitCodes({}, code));
}

// Unlike the integer reader this makes no range check: an infinity passes through, and integers
// beyond 2^53 may be rounded to a neighbouring double.
double jsonToDouble(const json::value& value, std::string_view code) {
  switch (value.kind()) {
    case json::kind::int64:
      return static_cast<double>(value.get_int64());
    case json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case json::kind::double_:
      return value.get_double();
    default:
      fail(code);
  }
}

const json::value* jsonFind(const json::object& object, std::string_view key) {
  // A field holding null is found here and gives a pointer to that null, so a caller can tell it
  // from an absent one.
  return object.if_contains(key);
}

const json::value* jsonFindNonNull(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// In each pair of readers below, the form without a code derives it from the key: an absent
// "fileName" raises "missing_file_name", a number there "invalid_file_name". The form with a code
// raises that one code for both cases.
std::string jsonRequireString(const json::object& object, std::string_view key) {
  return requireString(object, Codes{key, {}});
}
std::string jsonRequireString(const json::object& object, std::string_view key, std::string_view code) {
  return requireString(object, explicitCodes(key, code));
}
std::int64_t jsonRequireInt64(const json::object& object, std::string_view key) {
  // Two steps share the codes: the lookup raises the missing one, the conversion the invalid one.
  return toInt64(required(object, Codes{key, {}}), Codes{key, {}});
}
std::int64_t jsonRequireInt64(const json::object& object, std::string_view key, std::string_view code) {
  const Codes codes = explicitCodes(key, code);
  return toInt64(required(object, codes), codes);
}
bool jsonRequireBool(const json::object& object, std::string_view key) {
  return requireBool(object, Codes{key, {}});
}
bool jsonRequireBool(const json::object& object, std::string_view key, std::string_view code) {
  return requireBool(object, explicitCodes(key, code));
}
const json::object& jsonRequireObject(const json::object& object, std::string_view key) {
  return requireObject(object, Codes{key, {}});
}
const json::object& jsonRequireObject(const json::object& object, std::string_view key,
                                      std::string_view code) {
  return requireObject(object, explicitCodes(key, code));
}
const json::array& jsonRequireArray(const json::object& object, std::string_view key) {
  return requireArray(object, Codes{key, {}});
}
const json::array& jsonRequireArray(const json::object& object, std::string_view key, std::string_view code) {
  return requireArray(object, explicitCodes(key, code));
}

std::optional<std::string> jsonOptionalString(const json::object& object, std::string_view key) {
  return optionalString(object, Codes{key, {}});
}
std::optional<std::string> jsonOptionalString(const json::object& object, std::string_view key,
                                              std::string_view code) {
  return optionalString(object, explicitCodes(key, code));
}
std::optional<std::int64_t> jsonOptionalInt64(const json::object& object, std::string_view key) {
  return optionalInt64(object, Codes{key, {}});
}
std::optional<std::int64_t> jsonOptionalInt64(const json::object& object, std::string_view key,
                                              std::string_view code) {
  return optionalInt64(object, explicitCodes(key, code));
}
std::optional<bool> jsonOptionalBool(const json::object& object, std::string_view key) {
  return optionalBool(object, Codes{key, {}});
}
std::optional<bool> jsonOptionalBool(const json::object& object, std::string_view key,
                                     std::string_view code) {
  return optionalBool(object, explicitCodes(key, code));
}
const json::object* jsonOptionalObject(const json::object& object, std::string_view key) {
  return optionalObject(object, Codes{key, {}});
}
const json::object* jsonOptionalObject(const json::object& object, std::string_view key,
                                       std::string_view code) {
  return optionalObject(object, explicitCodes(key, code));
}
const json::array* jsonOptionalArray(const json::object& object, std::string_view key) {
  return optionalArray(object, Codes{key, {}});
}
const json::array* jsonOptionalArray(const json::object& object, std::string_view key,
                                     std::string_view code) {
  return optionalArray(object, explicitCodes(key, code));
}

// Never raises: absent, null and values of another kind all give no result.
std::optional<std::string> jsonStringIfString(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Only the boolean true counts; 1, "true" and an absent field give false.
bool jsonIsLiteralTrue(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

json::value jsonStringOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::value(json::string(*text));
}

namespace {

// Builds a value as boost::json::parser does, except for decimal numbers: Boost.JSON 1.81 converts them with
// a fast algorithm that is not correctly rounded, so some 17-digit numbers read back as a neighbouring
// double. A signed message's canonical text is rebuilt from the value read, so such a number would fail the
// signature; every number is converted again here from its own text, exactly.
class PreciseHandler {
 public:
  // The parser reads these four limits from its handler and refuses input that exceeds them.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Finished values wait here until their container ends. Children are therefore pushed before
  // their parent, and one value is left when the document is complete.
  json::value_stack stack;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    // Replaces the last n key and value pairs on the stack with one object; the array form does
    // the same with n elements.
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    // A key or string can arrive in pieces; the stack gathers them until push_key or push_string
    // adds the last one.
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    // Keeps the leading pieces of a number's text, since the exact conversion needs it whole and
    // contiguous.
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    // Integers are exact as the parser gives them. The gathered text must still be dropped, or it
    // would be put in front of the next decimal.
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    // The last piece completes the text; from_chars then gives the double nearest to it, replacing
    // the parser's value if the whole text was consumed.
    number_.append(s.data(), s.size());
    double exact = 0;
    const char* first = number_.data();
    const char* last = first + number_.size();
    const auto result = std::from_chars(first, last, exact);
    // Out of range stays what the parser made of it (an infinity or zero), which the callers refuse or keep.
    if (result.ec == std::errc() && result.ptr == last) d = exact;
    number_.clear();
    stack.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Text of the number being read; empty between numbers.
  std::string number_;
};

// The one entry to the parser for all reading in this file. On failure it returns a null value,
// which the text "null" also gives, so callers must test the error and not the value.
json::value parseExactly(std::string_view text, boost::system::error_code& error,
                         const json::parse_options& options = {}) {
  json::basic_parser<PreciseHandler> parser(options);
  // The stack has to be reset before the first value is pushed.
  parser.handler().stack.reset();
  // The first argument says that no more input follows, so a text that breaks off, such as "[1,",
  // is an error and not a pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
  // The parser stops after one complete value; without this check "{} x" would pass as an empty
  // object.
  if (!error && used < text.size()) error = json::error::extra_data;
  if (error) return nullptr;
  return parser.handler().stack.release();
}

}  // namespace

json::value jsonParse(std::string_view text, boost::system::error_code& error) {
  return parseExactly(text, error);
}

// Same parse, but a failure is raised under the given code, and the parser's own reason is
// dropped.
json::value jsonParse(std::string_view text, std::string_view code) {
  boost::system::error_code ec;
  json::value v = parseExactly(text, ec);
  if (ec) fail(code);
  return v;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1 when none stands there.
int escapedUnitAt(std::string_view text, std::size_t i) {
  // Six characters must remain, so a cut-off escape gives -1. The bounds check also lets callers
  // probe past the end of the text.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int digit = hexValue(text[i + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Finds the next escaped lone surrogate from `from` on: its position, or npos. A high surrogate escape
// followed at once by a low one is a proper pair, which the parser joins itself. Escapes are read two
// characters at a time, so "\\ud800" (an escaped backslash) is not one.
std::size_t findLoneSurrogateEscape(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (true) {
    // Jumps from backslash to backslash, so text without escapes costs a single scan.
    const void* found = std::memchr(text.data() + i, '\\', text.size() - i);
    if (found == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const int unit = escapedUnitAt(text, i);
    if (isHighSurrogate(unit)) {
      // The low half must begin exactly six characters on; anything between the two leaves the
      // high one alone. A proper pair is skipped as twelve characters.
      if (isLowSurrogate(escapedUnitAt(text, i + 6))) {
        i += 12;
        continue;
      }
      return i;
    }
    // A low half met here had no high one before it, as pairs were skipped whole above.
    if (isLowSurrogate(unit)) return i;
    i += 2;  // any other escape; a lone backslash at the end fails in the parser
    // A backslash as the last character moves i one past the size; without this check the
    // remaining length would wrap around in the next scan.
    if (i >= text.size()) return std::string_view::npos;
  }
}

// A code unit U+D800..U+DFFF in the generalised three-byte UTF-8 form.
void appendSurrogate(std::string& out, int unit) {
  // For 0xD800 the three bytes are ED A0 80: the top four bits, then six, then six.
  out += static_cast<char>(0xE0 | (unit >> 12));
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

// The three-byte form of a surrogate at text[i] (ED A0..BF xx): its code unit, or -1.
int surrogateAt(std::string_view text, std::size_t i) {
  if (i + 3 > text.size() || static_cast<unsigned char>(text[i]) != 0xED) return -1;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  // The second byte decides: ED 80 to ED 9F begin ordinary characters up to U+D7FF, and A0 to BF
  // the surrogates. ED A0 80 gives 0xD800 and ED BF BF gives 0xDFFF.
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return -1;
  return 0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

}  // namespace

// Checks each sequence by its lead byte, its continuation bytes and the code point they form.
// Refuses overlong forms, surrogates, points above U+10FFFF and sequences cut off at the end.
// Empty text passes.
bool isStrictUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t point = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; from C2 on, a
    // two-byte sequence needs no minimum check.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + length > size) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      point = (point << 6) | (bytes[i + k] & 0x3F);
    }
    // E0 80 80 has the right shape but decodes to 0, an overlong form; F4 90 80 80 decodes to
    // 0x110000, past the last code point.
    if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
      return false;
    // This is what refuses the three-byte surrogate form that the rest of this file uses
    // internally.
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

bool holdsSurrogate(std::string_view text) {
  const char* data = text.data();
  std::size_t i = 0;
  while (i < text.size()) {
    // ED is never a continuation byte, so each hit is a possible start. Ordinary characters also
    // begin with it, hence the closer look at the next two bytes.
    const void* found = std::memchr(data + i, 0xED, text.size() - i);
    if (found == nullptr) return false;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (surrogateAt(text, i) >= 0) return true;
    ++i;
  }
  return false;
}

namespace {

// Walks the tree depth first and stops at the first hit. Object keys are searched too, since an
// escape may stand in a key.
bool valueHoldsSurrogate(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return holdsSurrogate(std::string_view(value.get_string()));
    case json::kind::array:
      for (const auto& element : value.get_array()) {
        if (valueHoldsSurrogate(element)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        if (holdsSurrogate(std::string_view(member.key())) || valueHoldsSurrogate(member.value()))
          return true;
      }
      return false;
    default:
      return false;
  }
}

void appendEscape(std::string& out, int unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {
      '\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
  out.append(escape, sizeof escape);
}

// Writes one quoted string. Quotes, backslashes and control characters below 0x20 are escaped;
// other bytes are copied as they are, apart from surrogates, which are joined when they form a
// pair and escaped when alone.
void writeString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      switch (c) {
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
          appendEscape(out, c);
      }
    } else if (const int unit = surrogateAt(text, i); unit >= 0) {
      // Near the end of the text this probe gives -1, so a final high half is treated as alone.
      const int next = surrogateAt(text, i + 3);
      if (isHighSurrogate(unit) && isLowSurrogate(next)) {
        // Two halves that meet are one character: written as its four UTF-8 bytes.
        const int point = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
        // Both halves are consumed, and the continue skips the single step at the end of the loop.
        i += 6;
        continue;
      }
      // One half is written and three bytes are passed; the next one is then judged on its own, so
      // it can still pair with what follows it.
      appendEscape(out, unit);
      i += 3;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

// Declared ahead because objects and values write each other recursively.
void writeValue(std::string& out, const json::value& value);

void writeObject(std::string& out, const json::object& object) {
  out += '{';
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    writeString(out, member.key());
    out += ':';
    writeValue(out, member.value());
  }
  out += '}';
}

void writeValue(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      writeString(out, value.get_string());
      break;
    case json::kind::array: {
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
    case json::kind::object:
      writeObject(out, value.get_object());
      break;
    default:
      // Numbers, booleans and null hold no text, so the library writes them; they look the same on
      // either route of jsonSerialize.
      out += json::serialize(value);
  }
}

}  // namespace

// Parses text that may hold lone surrogate escapes. Without any, the text goes straight to the
// strict parser. Otherwise each one is replaced by its three-byte form and the new text is parsed
// with the UTF-8 check off.
json::value jsonParsePeerText(std::string_view text, boost::system::error_code& error) {
  std::size_t lone = findLoneSurrogateEscape(text, 0);
  if (lone == std::string_view::npos) return parseExactly(text, error);

  // The parser refuses a lone surrogate escape; it gets the code unit's three-byte form in its place and
  // accepts that form, and only that, because the text was strict UTF-8 before.
  if (!isStrictUtf8(text)) {
    error = json::error::syntax;
    return nullptr;
  }
  std::string rewritten;
  // Three bytes replace six characters, so the result never outgrows this reservation.
  rewritten.reserve(text.size());
  std::size_t copied = 0;
  while (lone != std::string_view::npos) {
    // Copies the stretch between the last escape and this one, then skips the six characters of
    // the escape. Proper pairs lie inside such stretches and reach the parser untouched.
    rewritten.append(text.data() + copied, lone - copied);
    appendSurrogate(rewritten, escapedUnitAt(text, lone));
    copied = lone + 6;
    lone = findLoneSurrogateEscape(text, copied);
  }
  rewritten.append(text.data() + copied, text.size() - copied);
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  return parseExactly(rewritten, error, options);
}

// Works on bare text: adds no quotes and escapes nothing else. Each half gets its own escape, even
// where two would form a pair, unlike in writeString.
std::string escapeSurrogates(std::string_view text) {
  if (!holdsSurrogate(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (const int unit = surrogateAt(text, i); unit >= 0) {
      appendEscape(out, unit);
      i += 3;
    } else {
      // Copies byte by byte; the bytes of other characters never match, because surrogateAt needs
      // a lead byte of ED.
      out += text[i++];
    }
  }
  return out;
}

// The library copies string bytes through unchanged, so a surrogate would leave as invalid UTF-8.
// Values holding one therefore go through the writer above, at the price of a search through the
// tree beforehand.
std::string jsonSerialize(const json::value& value) {
  if (!valueHoldsSurrogate(value)) return json::serialize(value);
  std::string out;
  writeValue(out, value);
  return out;
}

// Searches the members directly, so the object need not be copied into a value first. The first
// hit sends the whole object, not just that member, through the writer above.
std::string jsonSerialize(const json::object& object) {
  for (const auto& member : object) {
    if (holdsSurrogate(std::string_view(member.key())) || valueHoldsSurrogate(member.value())) {
      std::string out;
      writeObject(out, object);
      return out;
    }
  }
  return json::serialize(object);
}

json::object jsonParseObject(std::string_view text, std::string_view code) {
  json::value v = jsonParse(text, code);
  // Valid JSON of another kind, such as "[]", fails with the same code as text that does not
  // parse.
  if (!v.is_object()) fail(code);
  // The value is local and about to end, so its object is moved out rather than copied.
  return std::move(v.get_object());
}

}  // namespace marrobel
