/*
 * Builds and reads small pieces of the sender's wire traffic: the header of a file-data frame, the
 * wait allowed for a file's confirmation, and the numbers taken out of control messages. The three
 * control readers share finiteNumber, which turns JSON integers and finite doubles into a double,
 * and differ in what they do with a value out of range. Nothing here keeps state, so the calls
 * need no order.
 */
#include "app/services/sending/transfer_sender_data_path.hpp"

#include <cmath>
#include <limits>

namespace marrobel::sending::data_path {
namespace {

std::optional<double> finiteNumber(const boost::json::object& message, std::string_view key) {
  const auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  const boost::json::value& value = it->value();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_double() && std::isfinite(value.get_double())) return value.get_double();
  return std::nullopt;
}

}  // namespace

std::chrono::seconds completionWait(std::int64_t size) {
  // Rounds up, so a 32 MiB block only begun counts in full: 100 MiB gives 4 and a wait of 34
  // seconds. Zero and negative sizes keep the plain 30.
  const std::int64_t extra =
      size <= 0 ? 0 : (size + kAcknowledgementBytesPerSecond - 1) / kAcknowledgementBytesPerSecond;
  return std::chrono::duration_cast<std::chrono::seconds>(kAcknowledgementWait) + std::chrono::seconds(extra);
}

void writeFrameHeader(std::span<std::uint8_t> header, std::uint32_t fileIndex, std::uint64_t offset,
                      std::uint32_t length) {
  // The span must hold at least 20 bytes.
  header[0] = 'K';
  header[1] = 'V';
  header[2] = 'L';
  header[3] = 'O';
  // Numbers go out most significant byte first: index 258 becomes 0, 0, 1, 2 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(fileIndex >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) header[16 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

std::optional<std::int64_t> controlIndex(const boost::json::object& message, std::string_view key) {
  const auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  const boost::json::value& value = it->value();
  if (value.is_int64()) {
    const std::int64_t index = value.get_int64();
    if (index < 0 || index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return index;
  }
  if (value.is_uint64()) return std::nullopt;  // above 2^63: far beyond any index
  const std::optional<double> number = finiteNumber(message, key);
  if (!number) return std::nullopt;
  // Truncation comes before the range test, so 7.9 passes as 7 and -0.5 as 0.
  const double truncated = std::trunc(*number);
  if (truncated < 0 || truncated > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(truncated);
}

std::optional<std::int64_t> controlOffset(const boost::json::object& message, std::string_view key) {
  const auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  const boost::json::value& value = it->value();
  // Clamps where controlIndex rejects: -5 becomes 0.
  if (value.is_int64()) return std::max<std::int64_t>(0, value.get_int64());
  // The JSON parser picks uint64 only for a number too large for int64, so the value is past the
  // upper end.
  if (value.is_uint64()) return std::numeric_limits<std::int64_t>::max();
  const std::optional<double> number = finiteNumber(message, key);
  if (!number) return std::nullopt;
  const double truncated = std::trunc(*number);
  if (truncated <= 0) return 0;
  // 2^63 is the first double above the range.
  if (truncated >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // In range by now; casting a double that int64 cannot hold would be undefined.
  return static_cast<std::int64_t>(truncated);
}

std::optional<double> controlRate(const boost::json::object& message, std::string_view key) {
  const std::optional<double> number = finiteNumber(message, key);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

}  // namespace marrobel::sending::data_path
