/*
 * Turns a loosely typed list of statistics reports into one set of transfer figures. The reports
 * are indexed by id, one candidate pair is chosen through three fallbacks, and the round-trip
 * time, bitrate and path label are read from that pair and the candidates it names. Small readers
 * sit between the JSON values and the figures: they accept numbers, booleans or text and give an
 * empty result for what they cannot convert, so a missing figure does not spoil the others.
 * Candidate identifiers are the exception, since one that is not text ends the whole read with an
 * error. Nothing is kept between calls.
 */
#include "app/services/transport/transfer_performance.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/utils/errors.hpp"

#include "app/services/transport/imports.hpp"

namespace marrobel::transport {
namespace {

namespace json = boost::json;

std::string trim(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes outside ASCII can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Treats a null report, an absent key and a JSON null alike, so callers can pass the result of a
// failed lookup straight in.
const json::value* valueOf(const StatsReport* report, std::string_view key) {
  if (report == nullptr) return nullptr;
  const json::value* value = report->values.if_contains(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Any value as its text.
std::optional<std::string> textOf(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return std::string(value->get_string());
  if (value->is_bool()) return std::string(value->get_bool() ? "true" : "false");
  if (value->is_int64()) return std::to_string(value->get_int64());
  if (value->is_uint64()) return std::to_string(value->get_uint64());
  if (value->is_double()) return json::serialize(*value);
  return json::serialize(*value);
}

// Blank text counts as missing, which lets callers move on to their fallback; a number is accepted
// as its digits.
std::optional<std::string> readString(const json::value* value) {
  auto text = textOf(value);
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<double> asDouble(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  if (value->is_double()) return value->get_double();
  auto text = textOf(value);
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    double parsed = std::stod(trimmed, &used);
    // std::stod stops at the first character it cannot use, so "12ms" would give 12; requiring the
    // full length rejects it.
    if (used != trimmed.size()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unlike asDouble, takes no fractional text: 12.9 as a number is cut to 12, but the string "12.9"
// gives nothing because parsing stops at the point.
std::optional<std::int64_t> asInt(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    if (value->get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value->get_uint64());
  }
  if (value->is_double()) {
    double real = value->get_double();
    // The bounds are 2^63 and -2^63, both exact as doubles. INT64_MAX itself is not, so the upper
    // test must be >=; casting a value outside this range would be undefined.
    if (!std::isfinite(real) || real >= 9223372036854775808.0 || real < -9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(real);
  }
  if (!value->is_string()) return std::nullopt;
  std::string trimmed = trim(value->get_string());
  std::int64_t parsed = 0;
  const char* first = trimmed.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over first.
  if (!trimmed.empty() && trimmed.front() == '+') ++first;
  const char* last = trimmed.data() + trimmed.size();
  auto [end, error] = std::from_chars(first, last, parsed);
  if (trimmed.empty() || error != std::errc() || end != last) return std::nullopt;
  return parsed;
}

// Numbers count only when exactly 1, and text only when it spells "true" in any case; the text "1"
// is false.
bool isTrue(const json::value* value) {
  if (value == nullptr) return false;
  if (value->is_bool()) return value->get_bool();
  if (value->is_int64()) return value->get_int64() == 1;
  if (value->is_uint64()) return value->get_uint64() == 1;
  if (value->is_double()) return value->get_double() == 1.0;
  auto text = textOf(value);
  return text && lower(*text) == "true";
}

std::string networkLabel(const std::string& type) {
  std::string key = lower(type);
  // U+2011 is a non-breaking hyphen, so the label is not split across lines. Types not listed here
  // keep their original spelling.
  if (key == "wifi") return "Wi\u2011Fi";
  if (key == "ethernet") return "Ethernet";
  if (key == "cellular") return "Cellular";
  return type;
}

// A candidate identifier: absent, or text; anything else is a malformed report.
std::optional<std::string> identifier(const StatsReport* report, std::string_view key) {
  const json::value* value = valueOf(report, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw FormatError("invalid_webrtc_stats_identifier");
  return std::string(value->get_string());
}

}  // namespace

WebRtcRawPerformance readWebRtcPerformance(const std::vector<StatsReport>& reports, bool outgoing) {
  std::map<std::string, const StatsReport*> byId;
  // The map points into the caller's vector, so it is valid only during this call. With duplicate
  // ids the first report wins.
  for (const auto& report : reports) byId.try_emplace(report.id, &report);
  auto find = [&](const std::optional<std::string>& id) -> const StatsReport* {
    if (!id) return nullptr;
    auto it = byId.find(*id);
    return it == byId.end() ? nullptr : it->second;
  };

  // A transport report that names its pair is the strongest evidence; an id that leads nowhere, or
  // to another type of report, is passed over and the search goes on.
  const StatsReport* pair = nullptr;
  for (const auto& report : reports) {
    if (report.type != "transport") continue;
    const StatsReport* named = find(identifier(&report, "selectedCandidatePairId"));
    if (named != nullptr && named->type == "candidate-pair") {
      pair = named;
      break;
    }
  }
  if (pair == nullptr) {
    for (const auto& report : reports) {
      if (report.type != "candidate-pair") continue;
      const json::value* nominated = valueOf(&report, "nominated");
      // "nominated" decides whenever it is present, so false there rules a pair out even if
      // "selected" is true.
      bool chosen = nominated != nullptr ? isTrue(nominated) : isTrue(valueOf(&report, "selected"));
      auto state = readString(valueOf(&report, "state"));
      // A pair without a state is accepted, but one whose state is present must have succeeded.
      if (chosen && (!valueOf(&report, "state") || state == "succeeded")) {
        pair = &report;
        break;
      }
    }
  }
  if (pair == nullptr) {
    for (const auto& report : reports) {
      if (report.type == "googCandidatePair" && isTrue(valueOf(&report, "googActiveConnection"))) {
        pair = &report;
        break;
      }
    }
  }

  WebRtcRawPerformance result;
  const char* bytesKey = outgoing ? "bytesSent" : "bytesReceived";
  // Tracks presence apart from the sum: channels that report 0 bytes give 0, and the pair's own
  // counter is not consulted.
  bool found = false;
  std::int64_t sum = 0;
  for (const auto& report : reports) {
    if (report.type != "data-channel") continue;
    if (auto count = asInt(valueOf(&report, bytesKey))) {
      found = true;
      sum += *count;
    }
  }
  if (found) {
    result.bytes = sum;
  } else if (pair != nullptr) {
    result.bytes = asInt(valueOf(pair, bytesKey));
  }
  // Without a pair the byte count can still be known from the data channels, so it is returned
  // alone.
  if (pair == nullptr) return result;

  // This value is in seconds, so 0.045 becomes 45 ms; the googRtt fallback is taken as
  // milliseconds, unscaled.
  if (auto seconds = asDouble(valueOf(pair, "currentRoundTripTime"))) {
    result.roundTripTimeMs = *seconds * 1000.0;
  } else {
    result.roundTripTimeMs = asDouble(valueOf(pair, "googRtt"));
  }
  result.availableOutgoingBitrate = asDouble(valueOf(pair, "availableOutgoingBitrate"));

  const StatsReport* local = find(identifier(pair, "localCandidateId"));
  const StatsReport* remote = find(identifier(pair, "remoteCandidateId"));
  std::vector<std::string> parts;
  if (auto network = readString(valueOf(local, "networkType"))) parts.push_back(networkLabel(*network));
  auto protocol = readString(valueOf(local, "protocol"));
  if (!protocol) protocol = readString(valueOf(pair, "protocol"));
  if (protocol) parts.push_back(upper(*protocol));
  auto localType = readString(valueOf(local, "candidateType"));
  auto remoteType = readString(valueOf(remote, "candidateType"));
  // One known end is enough: a local "host" with no remote type gives "host → ?".
  if (localType || remoteType) {
    parts.push_back(localType.value_or("?") + " \u2192 " + remoteType.value_or("?"));
  }
  // Parts that are unknown leave no empty separator behind, and with no parts at all the label
  // stays unset rather than becoming an empty string.
  if (!parts.empty()) {
    std::string label = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) label += " \u00b7 " + parts[i];
    result.pathLabel = label;
  }
  return result;
}

}  // namespace marrobel::transport
