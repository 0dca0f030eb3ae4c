#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "app/services/identity/imports.hpp"

namespace marrobel::identity {

// The canonical JSON form that signatures cover, written byte for byte the same on every device:
// - no whitespace; object members ordered by key in ascending order of UTF-16 code units (so a key beyond
//   U+FFFF, written with surrogates, sorts before a key in U+E000..U+FFFF); arrays keep their order;
// - strings escape only `"`, `\`, control characters (\b \t \n \f \r, the rest as \u00xx) and unpaired
//   surrogates (\udxxx, lowercase hex); everything else, "/" and U+007F included, is written as UTF-8;
// - integers in plain decimal; doubles with the shortest digits that read back as the same value, in plain
//   notation when zero or 1e-6 <= |v| < 1e21 (an integral value ends in ".0", "-0.0" keeps its sign), else
//   as "1e-7" / "1.5e+21".
// Strings are UTF-8; a lone surrogate may stand in its generalised three-byte UTF-8 form. Other invalid
// UTF-8, infinities and NaN cannot be written: they raise ArgumentError("value").
std::string canonicalJson(const boost::json::value& value);
std::string canonicalJson(const boost::json::object& object);
// The canonical form of `object` with its member `key` set to `value` (added when absent), without copying
// the object: what a signature covers is the message with its authentication block in another form.
std::string canonicalJson(const boost::json::object& object, std::string_view key,
                          const boost::json::value& value);
// The same, written into `out` (cleared first): a buffer kept from one message to the next spares the
// growth of a new string for every message.
void writeCanonicalJson(std::string& out, const boost::json::object& object, std::string_view key,
                        const boost::json::value& value);

// One double in the canonical number form (ArgumentError for infinities and NaN).
std::string canonicalDouble(double value);

// Whether `a` sorts before `b` by UTF-16 code units (both UTF-8; invalid sequences compare by their bytes).
bool utf16Less(std::string_view a, std::string_view b);

}  // namespace marrobel::identity
