#pragma once

#include <cstdint>
#include <string>

#include "app/utils/time.hpp"

namespace marrobel {

// A byte count for display: "0 B" below 1, else binary units up to "TB", with one decimal below 100 in units
// above bytes ("1.5 KB", "100 KB", "1024 TB").
std::string formatBytes(std::int64_t bytes);

// A task time for display in local time: "Today 09:05" on the day of `now`, else "3/7 14:30" (no year).
std::string formatTaskTime(DateTime time, DateTime now);
// The same against the system clock.
std::string formatTaskTime(DateTime time);

}  // namespace marrobel
