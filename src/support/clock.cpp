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

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

// Howard Hinnant's days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  std::int64_t const era = (year >= 0 ? year : year - 399) / 400;
  auto const year_of_era = static_cast<unsigned>(year - era * 400);                           // [0, 399]
  unsigned const day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  unsigned const day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Howard Hinnant's civil_from_days, the inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  std::int64_t const era = (days >= 0 ? days : days - 146'096) / 146'097;
  auto const day_of_era = static_cast<unsigned>(days - era * 146'097);  // [0, 146096]
  unsigned const year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;  // [0, 399]
  unsigned const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  unsigned const month_from_march = (5 * day_of_year + 2) / 153;  // [0, 11]
  unsigned const day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  unsigned const month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  std::int64_t const year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits from the front of `text`.
std::optional<unsigned> take_digits(std::string_view& text, std::size_t count) {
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

bool take_char(std::string_view& text, char expected) {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

CivilDateTime civil_from_unix_seconds(std::int64_t seconds, std::uint32_t nanoseconds) {
  seconds += nanoseconds / kNanosecondsPerSecond;
  nanoseconds %= kNanosecondsPerSecond;
  std::int64_t const days = floor_div(seconds, kSecondsPerDay);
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
  std::int64_t const seconds = floor_div(total, kNanosecondsPerSecond);
  auto const nanosecond = static_cast<std::uint32_t>(total - seconds * kNanosecondsPerSecond);
  CivilDateTime const civil = civil_from_unix_seconds(seconds, nanosecond);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.year, civil.month, civil.day,
                                 civil.hour, civil.minute, civil.second);
  fraction_digits = std::clamp(fraction_digits, 0, 9);
  if (fraction_digits > 0) {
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
      if (digits < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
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
  if (!text.empty()) return std::nullopt;

  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::int64_t const seconds =
      unix_seconds_from_civil(CivilDateTime{*year, *month, *day, *hour, *minute, *second, 0}) - offset_seconds;
  // The time point counts nanoseconds in 64 bits: roughly the years 1677 to 2262.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kNanosecondsPerSecond - 1;
  constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / kNanosecondsPerSecond + 1;
  if (seconds > kMaxSeconds || seconds < kMinSeconds) return std::nullopt;
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(nanoseconds(seconds * kNanosecondsPerSecond + nanosecond)));
}

std::uint64_t filetime_from(WallClock::time_point time) {
  std::int64_t const total = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // The earliest time point (1677) still lies after 1601, so the count is never negative.
  return static_cast<std::uint64_t>(floor_div(total, 100) + kFiletimeOfUnixEpoch);
}

std::int64_t unix_millis(WallClock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace orv
