/*
 * Checks the conversions between DateTime, ISO 8601 text, epoch milliseconds and local calendar
 * fields. DateTime counts microseconds from the epoch in UTC, and local time enters only when
 * formatting or when parsing text without a zone, so the tests that depend on it install a fixed
 * rule first. Expected instants are built with utc(), which keeps them independent of the code
 * under test.
 */
#include "app/utils/time.hpp"

#include <gtest/gtest.h>

#include "app/utils/errors.hpp"
#include "scoped_time_zone.hpp"

namespace marrobel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;

using testing::ScopedTimeZone;

// A POSIX rule: one hour ahead of UTC in winter and two in summer, which runs from the last Sunday
// of March at 02:00 local time to the last Sunday of October at 03:00. Without a fixed rule the
// expected local times would depend on the machine.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Builds an instant from UTC calendar fields by plain addition, without consulting the local zone.
// The fields are not checked, so an hour of 24 would simply run into the next day.
DateTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, int us = 0) {
  return DateTime{sys_days{std::chrono::year{y} / m / d}} + hours{h} + minutes{min} + seconds{s} +
         microseconds{us};
}

TEST(Time, FormatsLocalTimeWithoutZone) {
  ScopedTimeZone zone(kCentralEurope);
  // Winter: UTC+1; summer: UTC+2.
  EXPECT_EQ(formatIsoLocal(utc(2026, 12, 16, 9, 5, 3, 123456)), "2026-12-16T10:05:03.123456");
  // The fraction has three digits when the microseconds are a whole number of milliseconds, and
  // six otherwise: 123000 gives .123, zero gives .000 and 7 gives .000007.
  EXPECT_EQ(formatIsoLocal(utc(2026, 12, 16, 9, 5, 3, 123000)), "2026-12-16T10:05:03.123");
  EXPECT_EQ(formatIsoLocal(utc(2026, 7, 1, 22, 0, 0)), "2026-07-02T00:00:00.000");
  EXPECT_EQ(formatIsoLocal(utc(2026, 7, 1, 22, 0, 0, 7)), "2026-07-02T00:00:00.000007");
}

TEST(Time, FormatsUtcWhateverTheLocalZone) {
  ScopedTimeZone zone(kCentralEurope);
  struct Case {
    DateTime time;
    const char* text;
  };
  const Case cases[] = {
      {utc(2026, 12, 16, 9, 5, 3, 123456), "2026-12-16T09:05:03.123456Z"},
      {utc(2026, 7, 1, 22, 0, 0), "2026-07-01T22:00:00.000Z"},  // local time is already the next day
      {utc(2026, 7, 1, 22, 0, 0, 7), "2026-07-01T22:00:00.000007Z"},
      {utc(1969, 12, 31, 23, 59, 59, 999000), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatIsoUtc(c.time), c.text);
    // The trailing Z must make the parser ignore the local zone, or this would be off by one or
    // two hours.
    EXPECT_EQ(parseIsoDateTime(c.text), c.time) << c.text;
  }
}

TEST(Time, FormatThenParseGivesTheSameInstant) {
  ScopedTimeZone zone(kCentralEurope);
  // The values cover summer and winter, both sides of the epoch, a leap day and a year of five
  // digits, whose formatted form the parser must also accept.
  for (DateTime t : {utc(2026, 12, 16, 9, 5, 3, 123456), utc(2026, 6, 30, 23, 59, 59, 999999),
                     utc(1969, 12, 31, 23, 59, 59), utc(2000, 2, 29, 12, 0, 0, 1), utc(1970, 1, 1),
                     utc(12026, 3, 1, 5, 0, 0)}) {
    const auto parsed = parseIsoDateTime(formatIsoLocal(t));
    ASSERT_TRUE(parsed) << formatIsoLocal(t);
    EXPECT_EQ(*parsed, t) << formatIsoLocal(t);
  }
}

TEST(Time, ParsesZonesAndFractions) {
  ScopedTimeZone zone(kCentralEurope);
  struct Case {
    const char* text;
    DateTime expected;
  };
  // An offset is subtracted to reach UTC, so 10:05 at -05:30 is 15:35 UTC. A fraction is read by
  // position, so ".1" means 100000 microseconds and not 1. A year beyond four digits takes a sign
  // and six digits.
  const Case cases[] = {
      {"2026-12-16T10:05:03", utc(2026, 12, 16, 9, 5, 3)},  // local, winter
      {"2026-07-01T12:00:00", utc(2026, 7, 1, 10, 0, 0)},   // local, summer
      {"2026-12-16T10:05:03Z", utc(2026, 12, 16, 10, 5, 3)},
      {"2026-12-16T10:05:03+01:00", utc(2026, 12, 16, 9, 5, 3)},
      {"2026-12-16T10:05:03-05:30", utc(2026, 12, 16, 15, 35, 3)},
      {"2026-12-16T10:05:03.1Z", utc(2026, 12, 16, 10, 5, 3, 100000)},
      {"2026-12-16T10:05:03.123Z", utc(2026, 12, 16, 10, 5, 3, 123000)},
      {"2026-12-16T10:05:03.123456Z", utc(2026, 12, 16, 10, 5, 3, 123456)},
      {"2026-12-16T10:05:03.123456789Z", utc(2026, 12, 16, 10, 5, 3, 123456)},  // truncated to microseconds
      {"2028-02-29T00:00:00Z", utc(2028, 2, 29)},
      {"+012026-01-01T00:00:00Z", utc(12026, 1, 1)},
  };
  for (const Case& c : cases) {
    const auto parsed = parseIsoDateTime(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Time, RejectsJunk) {
  ScopedTimeZone zone(kCentralEurope);
  // Parsing is strict: no surrounding spaces, no lower-case t or z, no missing seconds, no second
  // 60, at most nine fraction digits, and dates that exist in the calendar. The last entry starts
  // with a full-width digit, which is not ASCII.
  for (const char* text : {"",
                           "junk",
                           "2026-12-16",
                           "2026-12-16T10:05",
                           "2026-12-16 10:05:03",
                           " 2026-12-16T10:05:03",
                           "2026-12-16T10:05:03 ",
                           "2026-12-16t10:05:03",
                           "2026-13-01T00:00:00",
                           "2026-00-01T00:00:00",
                           "2026-02-29T00:00:00",
                           "2026-04-31T00:00:00",
                           "2026-12-16T24:00:00",
                           "2026-12-16T10:60:00",
                           "2026-12-16T10:05:60",
                           "2026-12-16T10:05:03.",
                           "2026-12-16T10:05:03.1234567890",
                           "2026-12-16T10:05:03Zjunk",
                           "2026-12-16T10:05:03+0100",
                           "2026-12-16T10:05:03+01",
                           "2026-12-16T10:05:03+24:00",
                           "2026-12-16T10:05:03z",
                           "26-12-16T10:05:03",
                           "2026-1-16T10:05:03",
                           "２026-12-16T10:05:03"}) {
    EXPECT_FALSE(parseIsoDateTime(text)) << text;
  }
  EXPECT_THROW(parseIsoDateTimeOrThrow("junk"), FormatError);
  try {
    parseIsoDateTimeOrThrow("2026-12-16");
  } catch (const FormatError& e) {
    EXPECT_EQ(e.code(), "invalid_date_time");
  }
}

TEST(Time, EpochMillisecondsRoundTowardMinusInfinity) {
  struct Case {
    std::int64_t micros;
    std::int64_t millis;
  };
  // Plain integer division would round toward zero and turn -1 into 0 and -1001 into -1. Rounding
  // down keeps the order of instants the same on both sides of the epoch.
  const Case cases[] = {{0, 0},   {999, 0},   {1000, 1},   {1999, 1},
                        {-1, -1}, {-999, -1}, {-1000, -1}, {-1001, -2}};
  for (const Case& c : cases) {
    EXPECT_EQ(toEpochMillis(DateTime{microseconds{c.micros}}), c.millis) << c.micros;
  }
  EXPECT_EQ(fromEpochMillis(-2), DateTime{microseconds{-2000}});
  EXPECT_EQ(toEpochMillis(fromEpochMillis(1781600703123)), 1781600703123);
  // Counts beyond the microsecond range clamp instead of overflowing.
  EXPECT_GT(fromEpochMillis(std::numeric_limits<std::int64_t>::max()), fromEpochMillis(0));
  EXPECT_LT(fromEpochMillis(std::numeric_limits<std::int64_t>::min()), fromEpochMillis(0));
}

TEST(Time, LocalFieldsFollowTheZone) {
  ScopedTimeZone zone(kCentralEurope);
  // Clocks jump from 02:00 to 03:00 at 01:00 UTC that day, so 01:30 UTC reads 03:30 local and not
  // 02:30.
  const LocalDateTime local = toLocal(utc(2026, 3, 29, 1, 30, 0, 42));  // just after the spring change
  EXPECT_EQ(local, (LocalDateTime{2026, 3, 29, 3, 30, 0, 42}));
  // The fraction must be split off by rounding down: -1 becomes second -1 plus 999999
  // microseconds. In winter time that is 00:59:59 on the first of January.
  const LocalDateTime before = toLocal(DateTime{microseconds{-1}});  // one microsecond before the epoch
  EXPECT_EQ(before, (LocalDateTime{1970, 1, 1, 0, 59, 59, 999999}));
}

TEST(Time, SystemNowHasMicrosecondResolution) {
  const auto before = std::chrono::system_clock::now();
  const DateTime now = systemNow();
  EXPECT_LE(now, toDateTime(std::chrono::system_clock::now()));
  // The system clock may be finer than a microsecond, so the lower bound is rounded down too;
  // otherwise a correct result could fall just below it.
  EXPECT_GE(now, std::chrono::floor<microseconds>(before));
}

}  // namespace
}  // namespace marrobel
