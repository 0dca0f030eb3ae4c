#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "app/services/identity/imports.hpp"

namespace marrobel::identity {

// The device's readable default name ("Linux · studio") and the start-up decision whether a stored name is
// the user's own. Stateless.
class DeviceNameService {
 public:
  // What a name is cut to, in UTF-16 code units.
  static constexpr std::size_t maxNameLength = 64;

  // The default name of this device: the platform label and the local host name.
  static std::string resolveDefaultName();
  // The same for a given host name (one trailing ".local" of any case is dropped).
  static std::string defaultNameForHost(std::string_view hostName);

  // A display name from the identity fields "system", "version", "manufacturer", "model" and "hostname" (each
  // optional, any JSON type, taken as text): "<system> <version> · <host, or maker and model>", at most 64
  // UTF-16 code units, never empty ("Marrobel").
  static std::string formatIdentity(const boost::json::object& fields);

  // Whether a stored name was chosen by the user: a blank name never; else the stored flag when there is one;
  // else (an installation from before the flag) unless it is an earlier Chinese default label.
  static bool isCustomName(const std::optional<std::string>& storedName, std::optional<bool> storedFlag);

  // The text form of a value without the characters U+0000..U+001F and U+007F, trimmed; "" for none or null.
  static std::string clean(const boost::json::value* value);
  static std::string clean(std::string_view text);
  // The text with its first letter upper-cased when it is all lower case ("apple" -> "Apple", "HP" stays).
  static std::string displayToken(std::string_view text);
};

}  // namespace marrobel::identity
