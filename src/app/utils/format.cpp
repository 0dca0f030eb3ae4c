/*
 * Turns byte counts and task times into short display text, using a fixed stack buffer for each
 * result.
 */
#include "app/utils/format.hpp"

#include <array>
#include <cstdio>

namespace marrobel {

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1) return "0 B";
  static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so larger values grow in TB. 1,536 bytes divide once to 1.5 and give
  // "1.5 KB"; 102,400 give "100 KB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char buffer[64];
  if (value < 100 && unit > 0) {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[unit]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", value, kUnits[unit]);
  }
  return buffer;
}

std::string formatTaskTime(DateTime time, DateTime now) {
  const LocalDateTime local = toLocal(time);
  const LocalDateTime today = toLocal(now);
  char buffer[64];
  // Year, month and day must all match, or the same date in another year would read as today.
  if (local.year == today.year && local.month == today.month && local.day == today.day) {
    std::snprintf(buffer, sizeof buffer, "Today %02d:%02d", local.hour, local.minute);
  } else {
    std::snprintf(buffer, sizeof buffer, "%d/%d %02d:%02d", local.month, local.day, local.hour, local.minute);
  }
  return buffer;
}

std::string formatTaskTime(DateTime time) {
  return formatTaskTime(time, systemNow());
}

}  // namespace marrobel
