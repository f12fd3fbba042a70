#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// Injectable clock: the wall clock for timestamps and a steady clock for deadlines and sleeps.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
Clock& system_clock();

struct CivilDateTime {
  std::int64_t year;
  unsigned month;   // 1..12
  unsigned day;     // 1..31
  unsigned hour;
  unsigned minute;
  unsigned second;
  std::uint32_t nanosecond;
};

// UTC civil date and time from seconds since 1970 (negative too), on <chrono>'s proleptic Gregorian
// calendar: years -32767 to 32767. Nanoseconds of 1e9 and more carry into the seconds.
CivilDateTime civil_from_unix_seconds(std::int64_t seconds, std::uint32_t nanoseconds = 0);
// Seconds since 1970 of a UTC civil date and time (the nanoseconds are ignored; fields are not checked).
std::int64_t unix_seconds_from_civil(CivilDateTime const& civil);

// RFC 3339 in UTC. Formatting gives "Z" and `fraction_digits` digits of fraction (0 for none; clamped to
// 0..9), truncated, not rounded.
std::string format_rfc3339(std::chrono::system_clock::time_point time, int fraction_digits = 0);
// Which characters may separate the date from the time when parsing.
enum class Rfc3339Separator {
  T,         // "T" or "t", as RFC 3339 requires
  TOrSpace,  // also one space, the form RFC 3339 permits for readability
};
// Accepts any fraction length (digits past nanoseconds are dropped), "Z", "z" or a ±hh:mm offset, and a
// leap second (:60) as the second after :59. Empty for an invalid date or time, or one the time point type
// cannot hold.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(
    std::string_view text, Rfc3339Separator separator = Rfc3339Separator::T);

// 100 ns intervals since 1601-01-01 (the FILETIME count).
std::uint64_t filetime_from(std::chrono::system_clock::time_point time);

// Whole milliseconds since 1970, rounded towards the past.
std::int64_t unix_millis(std::chrono::system_clock::time_point time);

}  // namespace orv
