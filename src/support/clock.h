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

// UTC civil date and time from seconds since 1970 (negative too).
CivilDateTime civil_from_unix_seconds(std::int64_t seconds, std::uint32_t nanoseconds = 0);
std::int64_t unix_seconds_from_civil(CivilDateTime const& civil);

// RFC 3339. Formatting gives "Z" and `fraction_digits` digits of fraction (0 for none).
std::string format_rfc3339(std::chrono::system_clock::time_point time, int fraction_digits = 0);
// Accepts any fraction length and a "Z" or ±hh:mm offset.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// 100 ns intervals since 1601-01-01 (the FILETIME count).
std::uint64_t filetime_from(std::chrono::system_clock::time_point time);

std::int64_t unix_millis(std::chrono::system_clock::time_point time);

}  // namespace orv
