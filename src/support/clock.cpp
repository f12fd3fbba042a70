/*
 * Supplies the system clock and converts time points to and from calendar fields, RFC 3339 text,
 * FILETIME counts and Unix milliseconds. Formatting splits a nanosecond count into seconds and a
 * remainder, then into days and a second of the day; parsing runs the other way and checks the
 * fields before combining them. Times before 1970 are negative counts, so the splits round down
 * rather than toward zero, which keeps every remainder positive or zero. All results are in UTC.
 */
#include "support/clock.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace orv {
namespace {

using std::chrono::nanoseconds;
using WallClock = std::chrono::system_clock;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// 1970-01-01 counted in 100 ns intervals from 1601-01-01.
constexpr std::int64_t kFiletimeOfUnixEpoch = 116'444'736'000'000'000;

class SystemClock final : public Clock {
 public:
  WallClock::time_point now() const override { return WallClock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// Integer division in C++ rounds toward zero, so a negative inexact quotient is lowered by one.
// floor_div(-1, 86400) gives -1 instead of 0, which puts the last second of 1969 on the day before
// the epoch.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date. Month and day count on from the year's start, so
// unchecked fields (day 30 of February) land where plain arithmetic puts them.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // Adding months to a year and month carries into the next year, so month 13 becomes January of
  // the following one.
  auto const first_of_month = std::chrono::year(static_cast<int>(year)) / January + months(static_cast<int>(month) - 1);
  // Days are added to the first of the month as a plain count: 30 February 2023 is 1 February plus
  // 29 days, which is 2 March.
  sys_days const date = sys_days(first_of_month / 1) + days(static_cast<int>(day) - 1);
  return date.time_since_epoch().count();
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::int64_t count) {
  std::chrono::year_month_day const date{std::chrono::sys_days(std::chrono::days(count))};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  using namespace std::chrono;
  return static_cast<unsigned>((std::chrono::year(static_cast<int>(year)) / std::chrono::month(month) / last).day());
}

// Reads exactly `count` decimal digits from the front of `text`.
std::optional<unsigned> take_digits(std::string_view& text, std::size_t count) {
  // On failure the text is left as it was; digits are removed only after all of them have been
  // read. The callers ask for at most four, so the value cannot overflow.
  if (text.size() < count) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char const c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  text.remove_prefix(count);
  return value;
}

// Consumes the character only when it matches, so parse_rfc3339 can try alternatives one after
// another on the same text.
bool take_char(std::string_view& text, char expected) {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

Clock& system_clock() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers after
  // that.
  static SystemClock clock;
  return clock;
}

CivilDateTime civil_from_unix_seconds(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Nanoseconds of a full second or more are carried over: 10 seconds and 1,500,000,000 ns become
  // 11 seconds and 500,000,000 ns.
  seconds += nanoseconds / kNanosecondsPerSecond;
  nanoseconds %= kNanosecondsPerSecond;
  std::int64_t const days = floor_div(seconds, kSecondsPerDay);
  // Rounding the day down keeps this within 0 to 86399. For seconds = -1 the day is -1 and the
  // result is 86399, that is 23:59:59 on 31 December 1969.
  auto const second_of_day = static_cast<unsigned>(seconds - days * kSecondsPerDay);
  CivilDate const date = civil_from_days(days);
  return CivilDateTime{
      .year = date.year,
      .month = date.month,
      .day = date.day,
      .hour = second_of_day / 3600,
      .minute = second_of_day / 60 % 60,
      .second = second_of_day % 60,
      .nanosecond = nanoseconds,
  };
}

std::int64_t unix_seconds_from_civil(CivilDateTime const& civil) {
  return days_from_civil(civil.year, civil.month, civil.day) * kSecondsPerDay +
         static_cast<std::int64_t>(civil.hour) * 3600 + static_cast<std::int64_t>(civil.minute) * 60 +
         static_cast<std::int64_t>(civil.second);
}

std::string format_rfc3339(WallClock::time_point time, int fraction_digits) {
  std::int64_t const total = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // Half a second before the epoch is -500,000,000 ns, which splits into second -1 and 500,000,000
  // ns.
  std::int64_t const seconds = floor_div(total, kNanosecondsPerSecond);
  auto const nanosecond = static_cast<std::uint32_t>(total - seconds * kNanosecondsPerSecond);
  CivilDateTime const civil = civil_from_unix_seconds(seconds, nanosecond);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.year, civil.month, civil.day,
                                 civil.hour, civil.minute, civil.second);
  fraction_digits = std::clamp(fraction_digits, 0, 9);
  if (fraction_digits > 0) {
    // Padding to nine digits keeps leading zeros, so 5,000,000 ns is "005000000" and three digits
    // give ".005". The fraction is cut, not rounded, so it never carries into the seconds.
    std::string const nine = fmt::format("{:09}", civil.nanosecond);
    text += '.';
    text.append(nine, 0, static_cast<std::size_t>(fraction_digits));
  }
  text += 'Z';
  return text;
}

std::optional<WallClock::time_point> parse_rfc3339(std::string_view text, Rfc3339Separator separator) {
  auto const year = take_digits(text, 4);
  if (!year || !take_char(text, '-')) return std::nullopt;
  auto const month = take_digits(text, 2);
  if (!month || !take_char(text, '-')) return std::nullopt;
  auto const day = take_digits(text, 2);
  if (!day) return std::nullopt;
  // The tests stop at the first match, so exactly one separator is consumed.
  if (!take_char(text, 'T') && !take_char(text, 't') &&
      !(separator == Rfc3339Separator::TOrSpace && take_char(text, ' '))) {
    return std::nullopt;
  }
  auto const hour = take_digits(text, 2);
  if (!hour || !take_char(text, ':')) return std::nullopt;
  auto const minute = take_digits(text, 2);
  if (!minute || !take_char(text, ':')) return std::nullopt;
  auto const second = take_digits(text, 2);
  if (!second) return std::nullopt;

  std::uint32_t nanosecond = 0;
  if (take_char(text, '.')) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Digits after the ninth are accepted but have no effect, which also keeps the value below
      // one billion.
      if (digits < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times and becomes 500,000,000.
    for (std::size_t scale = digits; scale < 9; ++scale) nanosecond *= 10;
    text.remove_prefix(digits);
  }

  std::int64_t offset_seconds = 0;
  if (!take_char(text, 'Z') && !take_char(text, 'z')) {
    int sign = 0;
    if (take_char(text, '+')) {
      sign = 1;
    } else if (take_char(text, '-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    auto const offset_hour = take_digits(text, 2);
    if (!offset_hour || !take_char(text, ':')) return std::nullopt;
    auto const offset_minute = take_digits(text, 2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    offset_seconds = sign * static_cast<std::int64_t>(*offset_hour * 3600 + *offset_minute * 60);
  }
  // Whatever follows the zone makes the whole text invalid.
  if (!text.empty()) return std::nullopt;

  // The month is tested first because days_in_month needs a real month; the day limit then follows
  // leap years.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  // Second 60 is let through for leap seconds. The plain sum below moves 23:59:60 to 00:00:00 of
  // the next day.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::int64_t const seconds =
      unix_seconds_from_civil(CivilDateTime{*year, *month, *day, *hour, *minute, *second, 0}) - offset_seconds;
  // The time point counts nanoseconds in 64 bits: roughly the years 1677 to 2262.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosecondsPerSecond - 1;
  // One second is given up at each end so that multiplying and then adding up to 999,999,999 ns
  // cannot overflow.
  constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosecondsPerSecond + 1;
  if (seconds > kMaxSeconds || seconds < kMinSeconds) return std::nullopt;
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(nanoseconds(seconds * kNanosecondsPerSecond + nanosecond)));
}

// Counts whole 100 ns intervals, rounding down, so the epoch itself gives 116,444,736,000,000,000
// and one nanosecond earlier gives one less.
std::uint64_t filetime_from(WallClock::time_point time) {
  std::int64_t const total = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // The earliest time point (1677) still lies after 1601, so the count is never negative.
  return static_cast<std::uint64_t>(floor_div(total, 100) + kFiletimeOfUnixEpoch);
}

std::int64_t unix_millis(WallClock::time_point time) {
  // Rounds down like the other conversions: one nanosecond before the epoch is -1 ms, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace orv
