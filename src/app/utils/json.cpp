#include "app/utils/json.hpp"

#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

#include "app/utils/errors.hpp"

namespace marrobel {

namespace json = boost::json;

namespace {

[[noreturn]] void fail(std::string_view code) {
  throw FormatError(std::string(code));
}

// The failure codes of one field, built only when a failure is raised so that reading stays allocation-free.
struct Codes {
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
      if (!std::isfinite(d) || d >= limit || d < -limit) codes.invalid();
      return static_cast<std::int64_t>(std::trunc(d));
    }
    default:
      codes.invalid();
  }
}

const json::value& required(const json::object& object, const Codes& codes) {
  const json::value* found = jsonFindNonNull(object, codes.key);
  if (found == nullptr) codes.missing();
  return *found;
}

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
  return toInt64(value, explicitCodes({}, code));
}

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
  return object.if_contains(key);
}

const json::value* jsonFindNonNull(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string jsonRequireString(const json::object& object, std::string_view key) {
  return requireString(object, Codes{key, {}});
}
std::string jsonRequireString(const json::object& object, std::string_view key, std::string_view code) {
  return requireString(object, explicitCodes(key, code));
}
std::int64_t jsonRequireInt64(const json::object& object, std::string_view key) {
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

std::optional<std::string> jsonStringIfString(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool jsonIsLiteralTrue(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

json::value jsonStringOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return json::value(json::string(*text));
}

json::value jsonParse(std::string_view text, std::string_view code) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) fail(code);
  return v;
}

json::object jsonParseObject(std::string_view text, std::string_view code) {
  json::value v = jsonParse(text, code);
  if (!v.is_object()) fail(code);
  return std::move(v.get_object());
}

}  // namespace marrobel
