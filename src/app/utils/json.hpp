#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marrobel {

// Checked reading of JSON values that come from outside (stored files, peers). Every failure is a
// FormatError whose code is snake_case. Where a getter takes no explicit code, the code is derived from the
// key: "missing_<key in snake_case>" for a required key that is absent or null, "invalid_<key in snake_case>"
// for a value of the wrong type or out of range (key "taskId" gives "missing_task_id" / "invalid_task_id").

// "taskId" -> "task_id".
std::string snakeCase(std::string_view key);

// A JSON number (integer or real) as a 64-bit integer, a real number truncated toward zero. NaN, infinities,
// values outside the 64-bit range and non-numbers raise FormatError(code).
std::int64_t jsonToInt64(const boost::json::value& value, std::string_view code);
// A JSON number as a real number; non-numbers raise FormatError(code).
double jsonToDouble(const boost::json::value& value, std::string_view code);
// Whether the value is a JSON number (integer or real).
bool jsonIsNumber(const boost::json::value& value);

// The value under key, or nullptr when the key is absent.
const boost::json::value* jsonFind(const boost::json::object& object, std::string_view key);
// The value under key, or nullptr when the key is absent or holds null.
const boost::json::value* jsonFindNonNull(const boost::json::object& object, std::string_view key);

// Required fields: absent or null raises the missing code, a wrong type the invalid code. With an explicit
// code, both failures raise that code.
std::string jsonRequireString(const boost::json::object& object, std::string_view key);
std::string jsonRequireString(const boost::json::object& object, std::string_view key, std::string_view code);
std::int64_t jsonRequireInt64(const boost::json::object& object, std::string_view key);
std::int64_t jsonRequireInt64(const boost::json::object& object, std::string_view key, std::string_view code);
bool jsonRequireBool(const boost::json::object& object, std::string_view key);
bool jsonRequireBool(const boost::json::object& object, std::string_view key, std::string_view code);
const boost::json::object& jsonRequireObject(const boost::json::object& object, std::string_view key);
const boost::json::object& jsonRequireObject(const boost::json::object& object, std::string_view key,
                                             std::string_view code);
const boost::json::array& jsonRequireArray(const boost::json::object& object, std::string_view key);
const boost::json::array& jsonRequireArray(const boost::json::object& object, std::string_view key,
                                           std::string_view code);

// Optional fields: absent or null gives nullopt / nullptr; present with a wrong type raises the invalid code
// (or the explicit one).
std::optional<std::string> jsonOptionalString(const boost::json::object& object, std::string_view key);
std::optional<std::string> jsonOptionalString(const boost::json::object& object, std::string_view key,
                                              std::string_view code);
std::optional<std::int64_t> jsonOptionalInt64(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> jsonOptionalInt64(const boost::json::object& object, std::string_view key,
                                              std::string_view code);
std::optional<bool> jsonOptionalBool(const boost::json::object& object, std::string_view key);
std::optional<bool> jsonOptionalBool(const boost::json::object& object, std::string_view key,
                                     std::string_view code);
const boost::json::object* jsonOptionalObject(const boost::json::object& object, std::string_view key);
const boost::json::object* jsonOptionalObject(const boost::json::object& object, std::string_view key,
                                              std::string_view code);
const boost::json::array* jsonOptionalArray(const boost::json::object& object, std::string_view key);
const boost::json::array* jsonOptionalArray(const boost::json::object& object, std::string_view key,
                                            std::string_view code);

// Lenient readers that never fail: the string under key when it is a string, else nullopt; true exactly when
// the value is the JSON literal true.
std::optional<std::string> jsonStringIfString(const boost::json::object& object, std::string_view key);
bool jsonIsLiteralTrue(const boost::json::object& object, std::string_view key);

// An optional text as a JSON value (none becomes null).
boost::json::value jsonStringOrNull(const std::optional<std::string>& text);

// Parses text that must hold one JSON object; anything else raises FormatError(code).
boost::json::object jsonParseObject(std::string_view text, std::string_view code = "invalid_json");
// Parses text that must hold one JSON value; malformed text raises FormatError(code).
boost::json::value jsonParse(std::string_view text, std::string_view code = "invalid_json");
// The same, reporting a failure in `error` as boost::json::parse does. Both read every decimal number as the
// double nearest to its text, which boost::json::parse does not always do.
boost::json::value jsonParse(std::string_view text, boost::system::error_code& error);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isStrictUtf8(std::string_view text);

// Parses a message from a peer, keeping every UTF-16 code unit that its text escapes. JSON may escape a lone
// surrogate ("\ud800"), which UTF-8 cannot hold; such a code unit is kept in its generalised three-byte form
// (ED A0..BF xx), so that the text signed by the sender can be written again exactly (the canonical writer
// and `jsonSerialize` turn it back into "\ud800"). The text itself must be strict UTF-8. Failures set `error`
// as boost::json::parse does.
boost::json::value jsonParsePeerText(std::string_view text, boost::system::error_code& error);

// Compact JSON in member order, as boost::json::serialize writes it, except that a lone surrogate kept by
// `jsonParsePeerText` is written as "\udxxx" instead of bytes that are not UTF-8. Use it for every text that
// can hold a peer's strings and leaves the program (messages, stored files, logs).
std::string jsonSerialize(const boost::json::value& value);
std::string jsonSerialize(const boost::json::object& object);

// Whether the text holds a code unit in the three-byte form that `jsonParsePeerText` keeps.
bool holdsSurrogate(std::string_view text);
// The text with each such code unit written as "\\udxxx", for plain-text output such as the log.
std::string escapeSurrogates(std::string_view text);

}  // namespace marrobel
