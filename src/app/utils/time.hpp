#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marrobel {

// An instant, with microsecond resolution. Task times are instants shown and exchanged in local time.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// Where "now" comes from; the core passes its clock's system time, tests pass a fixed or manual one.
using NowSource = std::function<DateTime()>;

// The system clock, truncated to microseconds. Code that tests must control takes a NowSource or a time
// instead.
DateTime systemNow();

// Converts any system-clock time point (floored to microseconds).
DateTime toDateTime(std::chrono::system_clock::time_point point);

// Milliseconds since the epoch, rounded toward minus infinity (also before 1970).
std::int64_t toEpochMillis(DateTime time);
// The instant of a millisecond count. Counts whose microseconds do not fit are clamped to the representable
// range.
DateTime fromEpochMillis(std::int64_t millis);

// A broken-down date and time in this device's local time zone.
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  bool operator==(const LocalDateTime&) const = default;
};

LocalDateTime toLocal(DateTime time);

// ISO-8601 local date-time text without a zone designator, as exchanged between devices:
// "2026-12-16T10:05:03.123" and, when the microseconds are not zero, "2026-12-16T10:05:03.123456".
std::string formatIsoLocal(DateTime time);

// ISO-8601 UTC date-time text: "2026-12-16T09:05:03.123Z" and, when the microseconds are not zero,
// "2026-12-16T09:05:03.123456Z".
std::string formatIsoUtc(DateTime time);

// Strict ISO-8601 date-time: "YYYY-MM-DDTHH:MM:SS" with an optional fraction of 1 to 9 digits (truncated to
// microseconds) and an optional zone: none (local time of this device), "Z", or "+hh:mm" / "-hh:mm".
// Anything else (spaces, missing parts, out-of-range fields such as 2026-02-30) gives nullopt.
std::optional<DateTime> parseIsoDateTime(std::string_view text);

// The same, raising FormatError("invalid_date_time") on junk.
DateTime parseIsoDateTimeOrThrow(std::string_view text);

}  // namespace marrobel
