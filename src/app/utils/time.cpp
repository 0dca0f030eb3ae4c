/*
 * Converts between microsecond instants, epoch milliseconds, local calendar fields and ISO-8601
 * text. Formatting splits an instant into calendar fields and pads each one; parsing moves a
 * single position through the text, checks the fields, then rebuilds the instant, through the C
 * library for local times and by chrono arithmetic for zoned ones. Divisions of instants round
 * down rather than toward zero, which keeps the parts below a second or a day non-negative before
 * 1970.
 */
#include "app/utils/time.hpp"

#include <ctime>
#include <limits>

#include "app/utils/errors.hpp"

namespace marrobel {

namespace {

using std::chrono::microseconds;

// A plain range test does not depend on the locale and accepts negative char values, which
// std::isdigit does not.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at `pos`; false when any is missing.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // Position and output change only on success. Callers ask for at most six digits, so the value
  // fits an int.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The width is a minimum: 7 at width 3 gives "007", while a longer number is written whole.
void appendPadded(std::string& out, long long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Broken-down UTC fields of a second count, for instants outside what the C library converts.
LocalDateTime civilUtc(std::int64_t count) {
  using namespace std::chrono;
  const sys_seconds point{std::chrono::seconds{count}};
  // Rounding down matters before 1970: count -1 falls on day -1, 1969-12-31, and leaves 86399
  // seconds, which is 23:59:59.
  const auto days = floor<std::chrono::days>(point);
  const year_month_day ymd{days};
  const hh_mm_ss<std::chrono::seconds> hms{point - days};
  LocalDateTime out;
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(hms.hours().count());
  out.minute = static_cast<int>(hms.minutes().count());
  out.second = static_cast<int>(hms.seconds().count());
  return out;
}

}  // namespace

DateTime systemNow() {
  return toDateTime(std::chrono::system_clock::now());
}

DateTime toDateTime(std::chrono::system_clock::time_point point) {
  return std::chrono::floor<microseconds>(point);
}

std::int64_t toEpochMillis(DateTime time) {
  // One microsecond before the epoch gives -1 here; a plain duration_cast would give 0.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

DateTime fromEpochMillis(std::int64_t millis) {
  // The largest count that can be multiplied by 1000 without overflowing 64 bits. Clamping comes
  // before the multiplication, because signed overflow is undefined.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (millis > limit) millis = limit;
  if (millis < -limit) millis = -limit;
  return DateTime{microseconds{millis * 1000}};
}

LocalDateTime toLocal(DateTime time) {
  // Floored so that the remainder stays within 0..999999: an instant of -1 microsecond becomes
  // second -1 with 999999 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const int micros = static_cast<int>((time - seconds).count());
  const std::int64_t count = seconds.time_since_epoch().count();
  LocalDateTime out;
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(count);
  if (localtime_r(&t, &tm) != nullptr) {
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
  } else {
    out = civilUtc(count);
  }
  out.microsecond = micros;
  return out;
}

std::string formatIsoLocal(DateTime time) {
  const LocalDateTime local = toLocal(time);
  std::string out;
  out.reserve(32);
  // Four digits suffice for years 0 to 9999. Others carry a sign and at least six digits, so that
  // the parser can tell the two forms apart: 12026 becomes "+012026" and -5 becomes "-000005".
  if (local.year >= 0 && local.year <= 9999) {
    appendPadded(out, local.year, 4);
  } else {
    out += local.year < 0 ? '-' : '+';
    appendPadded(out, local.year < 0 ? -static_cast<long long>(local.year) : local.year, 6);
  }
  out += '-';
  appendPadded(out, local.month, 2);
  out += '-';
  appendPadded(out, local.day, 2);
  out += 'T';
  appendPadded(out, local.hour, 2);
  out += ':';
  appendPadded(out, local.minute, 2);
  out += ':';
  appendPadded(out, local.second, 2);
  out += '.';
  appendPadded(out, local.microsecond / 1000, 3);
  // Milliseconds are always written and the last three digits only when needed: 123456 gives
  // ".123456", 123000 gives ".123", and 5 gives ".000005".
  if (local.microsecond % 1000 != 0) appendPadded(out, local.microsecond % 1000, 3);
  return out;
}

std::string formatIsoUtc(DateTime time) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(time);
  const year_month_day ymd{days};
  // Microseconds since midnight UTC. For example, 36303123456 splits into 36303 seconds, which is
  // 10:05:03, and a fraction of 123456.
  const auto micros = (time - days).count();
  const long long seconds = micros / 1000000;
  const long long fraction = micros % 1000000;
  std::string out;
  out.reserve(32);
  appendPadded(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendPadded(out, seconds / 3600, 2);
  out += ':';
  appendPadded(out, (seconds / 60) % 60, 2);
  out += ':';
  appendPadded(out, seconds % 60, 2);
  out += '.';
  appendPadded(out, fraction / 1000, 3);
  if (fraction % 1000 != 0) appendPadded(out, fraction % 1000, 3);
  out += 'Z';
  return out;
}

std::optional<DateTime> parseIsoDateTime(std::string_view text) {
  std::size_t pos = 0;
  int year = 0;
  // A leading sign announces the six-digit year form; without one, exactly four digits are read.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    const bool negative = text[0] == '-';
    ++pos;
    if (!readDigits(text, pos, 6, year)) return std::nullopt;
    if (negative) year = -year;
  } else if (!readDigits(text, pos, 4, year)) {
    return std::nullopt;
  }
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!expect(text, pos, '-') || !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') || !readDigits(text, pos, 2, hour) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  int micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      // Digits after the sixth are counted but dropped, so ".1234567" yields 123456. The count is
      // still needed to refuse an empty fraction or one longer than nine digits.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as 5 and is multiplied by ten five
    // times, giving 500000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  enum class Zone { local, utc, offset } zone = Zone::local;
  int offsetMinutes = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z') {
      zone = Zone::utc;
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      const int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!readDigits(text, pos, 2, oh) || !expect(text, pos, ':') || !readDigits(text, pos, 2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      zone = Zone::offset;
      // The sign applies to hours and minutes together, so "-03:30" is -210 minutes.
      offsetMinutes = sign * (oh * 60 + om);
    } else {
      return std::nullopt;
    }
  }
  // Whatever follows a complete date-time or zone makes the whole text invalid.
  if (pos != text.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The calendar check knows month lengths and leap years, so 2026-02-30 fails here. A second of
  // 60 is refused as well, so leap seconds cannot be entered.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  if (zone == Zone::local) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value asks mktime to work out whether summer time applies. Zero would declare
    // standard time and move summer dates by the daylight shift.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
      // -1 is also a real instant (one second before the epoch); tell it from failure by converting back.
      std::tm check{};
      if (localtime_r(&t, &check) == nullptr || check.tm_year != year - 1900 || check.tm_mon != month - 1 ||
          check.tm_mday != day) {
        return std::nullopt;
      }
    }
    return DateTime{seconds{t}} + microseconds{micros};
  }
  const sys_days days{ymd};
  DateTime instant = DateTime{days} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
  // The text gives local time at the offset, so UTC is that time minus the offset: 10:05 at +01:00
  // becomes 09:05, and a negative offset moves the instant later.
  instant -= minutes{offsetMinutes};
  return instant;
}

DateTime parseIsoDateTimeOrThrow(std::string_view text) {
  auto parsed = parseIsoDateTime(text);
  if (!parsed) throw FormatError("invalid_date_time");
  return *parsed;
}

}  // namespace marrobel
