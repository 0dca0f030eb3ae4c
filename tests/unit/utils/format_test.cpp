/*
 * Pins the exact text that formatBytes gives for byte counts and that formatTaskTime gives for a
 * moment seen from a given "now". Both tests walk a table of inputs and expected strings. The time
 * table also fixes the process time zone first, because the result is written in local time.
 */
#include "app/utils/format.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "scoped_time_zone.hpp"

namespace marrobel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;

using testing::ScopedTimeZone;

TEST(FormatBytes, Table) {
  constexpr std::int64_t KB = 1024;
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 100 * KB - 1 is still below 100 KB and rounds to "100.0
  // KB", and KB * KB - 1 rounds to "1024 KB" rather than moving up to "1.0 MB". TB is the last
  // unit, so the largest count, 2^63 - 1, rounds to 2^23 = 8388608 TB.
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "0 B"},
      {-1, "0 B"},
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {KB, "1.0 KB"},
      {1536, "1.5 KB"},
      {100 * KB - 1, "100.0 KB"},
      {100 * KB, "100 KB"},
      {KB * KB - 1, "1024 KB"},
      {KB * KB, "1.0 MB"},
      {5 * KB * KB * KB / 2, "2.5 GB"},
      {KB * KB * KB * KB, "1.0 TB"},
      {KB * KB * KB * KB * KB, "1024 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8388608 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

TEST(FormatTaskTime, TodayOrMonthAndDay) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // "Now" is 2026-12-16 10:05 local (09:05 UTC).
  const DateTime now = DateTime{sys_days{std::chrono::year{2026} / 12 / 16}} + hours{9} + minutes{5};
  struct Case {
    DateTime time;
    const char* text;
  };
  const Case cases[] = {
      {now, "Today 10:05"},
      {now - hours{10} - minutes{5}, "Today 00:00"},  // local midnight
      {now - hours{10} - minutes{6}, "12/15 23:59"},  // a minute before: yesterday
      {DateTime{sys_days{std::chrono::year{2025} / 12 / 16}} + hours{8} + minutes{5},
       "12/16 09:05"},  // a year ago
      {DateTime{sys_days{std::chrono::year{2024} / 3 / 7}} + hours{13} + minutes{30}, "3/7 14:30"},
      {DateTime{sys_days{std::chrono::year{2027} / 7 / 1}} + hours{7}, "7/1 09:00"},  // summer time
  };
  for (const Case& c : cases) EXPECT_EQ(formatTaskTime(c.time, now), c.text);
}

}  // namespace
}  // namespace marrobel
