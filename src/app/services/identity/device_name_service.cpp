/*
 * Builds a readable device name from whatever identity fields are present, and decides whether a
 * stored name counts as the user's own. Each field is first turned into clean text; the formatter
 * then joins system and version on the left with a host or model on the right, and cuts the
 * result. Text is UTF-8 while the length limit counts UTF-16 units, so trimming and cutting step
 * through whole code points. Case is folded for ASCII letters alone.
 */
#include "app/services/identity/device_name_service.hpp"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <vector>

#include "app/l10n/source_translations.hpp"
#include "app/platform/device_info.hpp"
#include "app/services/identity/canonical_json.hpp"

#include "app/services/identity/imports.hpp"

namespace marrobel::identity {

namespace {

constexpr std::string_view kMiddleDotSeparator = " \xC2\xB7 ";  // " · "
constexpr std::string_view kLocalSuffix = ".local";

// Decodes one UTF-8 sequence at `pos` (invalid bytes count as one unit of their own); gives the code point
// and moves `pos` past it.
std::uint32_t nextCodePoint(std::string_view text, std::size_t& pos) {
  // The caller must keep `pos` below the text's size, as the first byte is read unchecked.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(pos);
  std::size_t len = b0 < 0x80             ? 1
                    : (b0 & 0xE0) == 0xC0 ? 2
                    : (b0 & 0xF0) == 0xE0 ? 3
                    : (b0 & 0xF8) == 0xF0 ? 4
                                          : 0;
  // A stray continuation byte, an impossible lead byte or a sequence cut off by the end moves on
  // by one byte, so the loops that call this always advance.
  if (len == 0 || pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(pos + k) & 0xC0) != 0x80) {
      // Skips just the lead byte, so a valid character after a broken sequence is still read: E2
      // 41 42 gives U+FFFD, then "A", then "B".
      ++pos;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C2 B7 starts as 0x02, and (0x02 << 6) | 0x37 is
    // U+00B7.
    cp = (cp << 6) | (byte(pos + k) & 0x3F);
  }
  pos += len;
  return cp;
}

bool isWhiteSpace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0xFEFF;
}

// Trims white space (Unicode's, as the toolkit's trim does) at both ends.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!isWhiteSpace(nextCodePoint(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  // UTF-8 is decoded forwards, so the end is found by remembering where the last visible character
  // stopped. In " a b  " that is offset 4, which gives "a b"; blank text gives an empty view.
  std::size_t lastContentEnd = start;
  while (end < text.size()) {
    const std::uint32_t cp = nextCodePoint(text, end);
    if (!isWhiteSpace(cp)) lastContentEnd = end;
  }
  return text.substr(start, lastContentEnd - start);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Removes one trailing ".local", matched without regard to case.
std::string withoutLocalSuffix(std::string text) {
  if (text.size() >= kLocalSuffix.size() &&
      asciiLower(std::string_view(text).substr(text.size() - kLocalSuffix.size())) == kLocalSuffix) {
    text.resize(text.size() - kLocalSuffix.size());
  }
  return text;
}

// Empty parts take their separator with them, so a missing field leaves no double or dangling
// separator.
std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The first `limit` UTF-16 code units of the text; a character beyond U+FFFF that would be cut in half is
// left out whole, so the result stays valid text.
std::string truncateUtf16(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::uint32_t cp = nextCodePoint(text, next);
    const std::size_t width = cp >= 0x10000 ? 2 : 1;
    // With 63 units used and a limit of 64, an emoji needs two more and is dropped, leaving 63.
    if (units + width > limit) break;
    units += width;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

const boost::json::value* field(const boost::json::object& fields, std::string_view key) {
  return fields.if_contains(key);
}

}  // namespace

// Control characters go first, so that spaces behind them are trimmed as well. They are removed,
// not replaced: "a", tab, "b" becomes "ab". Bytes from 0x80 up are kept, so multi-byte characters
// stay whole.
std::string DeviceNameService::clean(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    kept += c;
  }
  return std::string(trim(kept));
}

std::string DeviceNameService::clean(const boost::json::value* value) {
  if (!value) return {};
  switch (value->kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::string:
      return clean(std::string_view(value->get_string()));
    case boost::json::kind::bool_:
      return value->get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(value->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value->get_uint64());
    case boost::json::kind::double_:
      // Infinities and NaN have no canonical form and raise an error, which is treated here like a
      // missing field. A version of 17.0 reads "17.0", an integer 17 reads "17".
      try {
        return canonicalDouble(value->get_double());
      } catch (const std::exception&) {
        return {};
      }
    default:
      // Arrays and objects are shown as their JSON text.
      return clean(boost::json::serialize(*value));
  }
}

std::string DeviceNameService::displayToken(std::string_view text) {
  if (text.empty()) return {};
  // A difference means that the text has an upper-case ASCII letter, so its own spelling is kept.
  if (asciiLower(text) != text) return std::string(text);
  std::string out(text);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// For "Linux" and "studio.local" the result is "Linux · studio". The host is preferred to the
// model, and a manufacturer without a model is not shown.
std::string DeviceNameService::formatIdentity(const boost::json::object& fields) {
  const std::string system = clean(field(fields, "system"));
  const std::string version = clean(field(fields, "version"));
  const std::string manufacturer = displayToken(clean(field(fields, "manufacturer")));
  const std::string model = clean(field(fields, "model"));
  const std::string host = withoutLocalSuffix(clean(field(fields, "hostname")));

  const std::string left = joinNonEmpty({system, version}, " ");
  std::string right = host;
  if (right.empty() && !model.empty()) {
    // Avoids naming the maker twice: "samsung" with "Samsung Galaxy" gives just the model, while
    // "apple" with "MacBook" gives "Apple MacBook". An empty manufacturer is found in any text, so
    // the model then stands alone.
    if (asciiLower(model).find(asciiLower(manufacturer)) != std::string::npos) {
      right = model;
    } else {
      right = joinNonEmpty({manufacturer, model}, " ");
    }
  }
  // Reached when there is neither host nor model; on these systems a generic device word fills the
  // gap.
  if (right.empty()) {
    const std::string lowerSystem = asciiLower(system);
    if (lowerSystem == "ios" || lowerSystem == "ipados") right = "iPhone/iPad";
  }
  std::string result = joinNonEmpty({left, right}, kMiddleDotSeparator);
  if (result.empty()) result = "Marrobel";
  // Cut last, so the limit holds for the joined name and not for each part.
  return truncateUtf16(result, maxNameLength);
}

std::string DeviceNameService::defaultNameForHost(std::string_view hostName) {
  boost::json::object fields;
  fields["system"] = kPlatformLabel;
  fields["hostname"] = withoutLocalSuffix(clean(hostName));
  return formatIdentity(fields);
}

std::string DeviceNameService::resolveDefaultName() {
  return defaultNameForHost(readHostName());
}

// The stored flag decides for any name that is not blank; the label lookup serves names stored
// without one. Such a name counts as custom unless its previous label is one of the two defaults,
// so a name with no previous label is custom.
bool DeviceNameService::isCustomName(const std::optional<std::string>& storedName,
                                     std::optional<bool> storedFlag) {
  if (!storedName) return false;
  const std::string name = clean(std::string_view(*storedName));
  if (name.empty()) return false;
  if (storedFlag) return *storedFlag;
  const auto previous = SourceTranslations::previousLabel(name);
  return !(previous && (*previous == "My computer" || *previous == "My phone"));
}

}  // namespace marrobel::identity
