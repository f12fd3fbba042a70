/*
 * Checks the time conversions against known instants and by converting back. Calendar conversion
 * is tested by table and by walking through eight centuries day by day; RFC 3339 text, file times
 * and Unix milliseconds build on nanosecond time points. A recurring rule is that instants before
 * 1970 round towards the past, not towards zero. The last test alone uses the real clock.
 */
#include "support/clock.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orv {
namespace {

using std::chrono::nanoseconds;
using WallClock = std::chrono::system_clock;

// Relies on a system clock that ticks in nanoseconds: with a coarser one this conversion is not
// implicit and would not compile. A 64-bit count of nanoseconds reaches from about 1677 to 2262.
WallClock::time_point at_nanos(std::int64_t nanos) { return WallClock::time_point(nanoseconds(nanos)); }

// Prints every field, so one string comparison checks them all. The width of 4 is a minimum, so
// longer and negative years come out whole.
std::string civil_text(CivilDateTime const& c) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanosecond);
}

TEST(CivilTime, KnownInstantsBothWays) {
  struct Case {
    std::int64_t seconds;
    std::string civil;
  };
  // The negative values sit on both sides of midnight: -86,400 is the start of 31 December 1969,
  // and one second less belongs to the day before. Dividing towards zero would put such instants
  // on the wrong day.
  std::vector<Case> const cases = {
      {0, "1970-01-01 00:00:00.000000000"},
      {-1, "1969-12-31 23:59:59.000000000"},
      {-86'400, "1969-12-31 00:00:00.000000000"},
      {-86'401, "1969-12-30 23:59:59.000000000"},
      {951'782'400, "2000-02-29 00:00:00.000000000"},    // leap day of a 400-year
      {4'107'542'400, "2100-03-01 00:00:00.000000000"},  // 2100 has no Feb 29
      {1'735'787'045, "2025-01-02 03:04:05.000000000"},
      {-11'644'473'600, "1601-01-01 00:00:00.000000000"},
      {-11'644'473'601, "1600-12-31 23:59:59.000000000"},
      {253'402'300'799, "9999-12-31 23:59:59.000000000"},
      {253'402'300'800, "10000-01-01 00:00:00.000000000"},
      {-62'135'596'800, "0001-01-01 00:00:00.000000000"},
      {971'890'963'199, "32767-12-31 23:59:59.000000000"},  // the ends of the calendar's years
      {-1'096'193'779'200, "-32767-01-01 00:00:00.000000000"},
  };
  for (auto const& [seconds, civil] : cases) {
    SCOPED_TRACE(seconds);
    CivilDateTime const result = civil_from_unix_seconds(seconds);
    EXPECT_EQ(civil_text(result), civil);
    EXPECT_EQ(unix_seconds_from_civil(result), seconds);
  }
  // Nanoseconds of a second or more carry over: -1 s plus 1.5 s is half a second after the epoch.
  EXPECT_EQ(civil_text(civil_from_unix_seconds(-1, 1'500'000'000)), "1970-01-01 00:00:00.500000000");
}

// Spans two full 400-year leap cycles, so every kind of century year occurs. Each date is judged
// only by the one before it, without a second calendar calculation to compare with.
TEST(CivilTime, ConsecutiveDaysFrom1600To2400) {
  std::int64_t const first = unix_seconds_from_civil({1600, 1, 1, 0, 0, 0, 0});
  std::int64_t const last = unix_seconds_from_civil({2400, 12, 31, 0, 0, 0, 0});
  CivilDateTime previous = civil_from_unix_seconds(first);
  for (std::int64_t seconds = first + 86'400; seconds <= last; seconds += 86'400) {
    // Takes the last second of the day, where a conversion that is off by even one second would
    // already show the next date.
    CivilDateTime const today = civil_from_unix_seconds(seconds + 86'399);
    bool const next_day_in_month = today.year == previous.year && today.month == previous.month &&
                                   today.day == previous.day + 1;
    // Allows a step to day 1 only into the following month, or from 31 December into January of
    // the next year.
    bool const first_of_next_month = today.day == 1 && ((today.year == previous.year && today.month == previous.month + 1) ||
                                                         (today.year == previous.year + 1 && today.month == 1 &&
                                                          previous.month == 12 && previous.day == 31));
    ASSERT_TRUE(next_day_in_month || first_of_next_month) << civil_text(previous) << " -> " << civil_text(today);
    ASSERT_EQ(today.hour * 3600 + today.minute * 60 + today.second, 86'399u);
    ASSERT_EQ(unix_seconds_from_civil(today), seconds + 86'399);
    // On 1 March the previous date is the last day of February, the one month length that the step
    // rules above would not catch.
    if (today.day == 1 && today.month == 3) {
      bool const leap = today.year % 4 == 0 && (today.year % 100 != 0 || today.year % 400 == 0);
      ASSERT_EQ(previous.day, leap ? 29u : 28u) << today.year;
    }
    previous = today;
  }
}

TEST(Rfc3339, Format) {
  struct Case {
    std::int64_t nanos;
    int fraction_digits;
    std::string expected;
  };
  std::int64_t const instant = 1'735'787'045'123'456'789;
  // The digit count is limited to 0 to 9: asking for 12 gives nine digits, and -2 gives none. One
  // nanosecond before the epoch without a fraction reads 23:59:59, because cutting off digits goes
  // towards the past.
  std::vector<Case> const cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {instant, 0, "2025-01-02T03:04:05Z"},
      {instant, 1, "2025-01-02T03:04:05.1Z"},
      {instant, 3, "2025-01-02T03:04:05.123Z"},
      {instant, 9, "2025-01-02T03:04:05.123456789Z"},
      {instant, 12, "2025-01-02T03:04:05.123456789Z"},
      {instant, -2, "2025-01-02T03:04:05Z"},
      {1'999'999'999, 3, "1970-01-01T00:00:01.999Z"},  // truncated, not rounded
      {-1, 9, "1969-12-31T23:59:59.999999999Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {0, 6, "1970-01-01T00:00:00.000000Z"},
  };
  for (auto const& [nanos, digits, expected] : cases) {
    EXPECT_EQ(format_rfc3339(at_nanos(nanos), digits), expected) << nanos << " " << digits;
  }
}

TEST(Rfc3339, ParseAcceptedForms) {
  struct Case {
    std::string text;
    std::int64_t nanos;
  };
  std::int64_t const second = 1'000'000'000;
  std::int64_t const base = 1'735'787'045 * second;  // 2025-01-02T03:04:05Z
  // An offset is subtracted to reach UTC: 11:04:05+08:00 is 03:04:05, and 21:34:05-05:30 is
  // 03:04:05 on the next day. A fraction always counts forward, so half a second after 23:59:59 on
  // the last day of 1969 is -500,000,000 ns.
  std::vector<Case> const cases = {
      {"2025-01-02T03:04:05Z", base},
      {"2025-01-02t03:04:05z", base},
      {"2025-01-02T03:04:05.5Z", base + 500'000'000},
      {"2025-01-02T03:04:05.123456789Z", base + 123'456'789},
      {"2025-01-02T03:04:05.123456789987Z", base + 123'456'789},  // digits past nanoseconds dropped
      {"2025-01-02T03:04:05.000Z", base},
      {"2025-01-02T11:04:05+08:00", base},
      {"2025-01-01T21:34:05-05:30", base},
      {"2025-01-02T03:04:05-00:00", base},
      {"2025-01-02T03:04:05.25+00:00", base + 250'000'000},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800 * second},
      {"2000-02-29T00:00:00Z", 951'782'400 * second},
      {"2016-12-31T23:59:60Z", 1'483'228'800 * second},  // a leap second reads as the next second
  };
  for (auto const& [text, nanos] : cases) {
    auto const parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(parsed->time_since_epoch()).count(), nanos) << text;
  }
}

TEST(Rfc3339, ParseRefusedForms) {
  // The whole text has to match, so a blank at either end is refused like a wrong digit count. The
  // last two are well-formed dates that lie outside the range of 64-bit nanoseconds and must fail
  // rather than wrap around.
  std::vector<std::string> const refused = {
      "",
      "2025-02-30T00:00:00Z",       // no Feb 30
      "2023-02-29T00:00:00Z",       // not a leap year
      "2100-02-29T00:00:00Z",       // century, not a leap year
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-01-01T24:00:00Z",
      "2025-01-01T23:60:00Z",
      "2025-01-01T23:59:61Z",
      "2025-01-01T00:00:00",        // no offset
      "2025-01-01T00:00:00.Z",      // empty fraction
      "2025-01-01T00:00:00,5Z",
      "2025-01-01 00:00:00Z",       // space only when asked for
      "2025-01-01X00:00:00Z",
      "2025-01-01T00:00:00+24:00",
      "2025-01-01T00:00:00+05:60",
      "2025-01-01T00:00:00+0500",
      "2025-01-01T00:00:00+05",
      "2025-01-01T00:00:00Z ",
      " 2025-01-01T00:00:00Z",
      "2025-01-01T00:00Z",
      "25-01-01T00:00:00Z",
      "2025-1-01T00:00:00Z",
      "+2025-01-01T00:00:00Z",
      "2025-01-01T0a:00:00Z",
      "9999-12-31T23:59:59Z",       // beyond what the time point holds
      "1601-01-01T00:00:00Z",
  };
  for (auto const& text : refused) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(Rfc3339, SpaceSeparatorOnlyWhenAllowedAndRoundTrip) {
  auto const spaced = parse_rfc3339("2025-01-02 03:04:05Z", Rfc3339Separator::TOrSpace);
  ASSERT_TRUE(spaced);
  // Formatting writes "T" whatever separator was read, and without a digit count it writes no
  // fraction.
  EXPECT_EQ(format_rfc3339(*spaced), "2025-01-02T03:04:05Z");
  EXPECT_TRUE(parse_rfc3339("2025-01-02T03:04:05Z", Rfc3339Separator::TOrSpace));
  // The option stands for exactly one space.
  EXPECT_FALSE(parse_rfc3339("2025-01-02  03:04:05Z", Rfc3339Separator::TOrSpace));

  // Nine digits are needed for a lossless round trip. The two large values fall in the years 1811
  // and 2255, well out towards the ends of the range, with a last digit that any rounding would
  // lose.
  for (std::int64_t const nanos : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'735'787'045'123'456'789},
                                   std::int64_t{-5'000'000'000'000'000'001}, std::int64_t{9'000'000'000'000'000'123}}) {
    auto const text = format_rfc3339(at_nanos(nanos), 9);
    auto const parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, at_nanos(nanos)) << text;
  }
}

TEST(Filetime, CountsHundredNanosecondsSince1601) {
  struct Case {
    std::int64_t nanos;
    std::uint64_t filetime;
  };
  // The epoch lies 11,644,473,600 seconds after 1601, which is the first value in units of 100 ns.
  // Partial units round down: 150 ns adds 1, while -150 ns is -1.5 units and takes away 2.
  std::vector<Case> const cases = {
      {0, 116'444'736'000'000'000},
      {1'000'000'000, 116'444'736'010'000'000},
      {150, 116'444'736'000'000'001},
      {-150, 116'444'735'999'999'998},
      {-100, 116'444'735'999'999'999},
      {1'735'787'045'000'000'000, 133'802'606'450'000'000},
  };
  for (auto const& [nanos, filetime] : cases) EXPECT_EQ(filetime_from(at_nanos(nanos)), filetime) << nanos;
}

TEST(UnixMillis, RoundsTowardsThePast) {
  struct Case {
    std::int64_t nanos;
    std::int64_t millis;
  };
  // -1 ns is already millisecond -1, and -1,000,001 ns is -2. Plain integer division would give 0
  // and -1.
  std::vector<Case> const cases = {
      {0, 0}, {999'999, 0}, {1'999'999, 1}, {-1, -1}, {-1'000'000, -1}, {-1'000'001, -2},
      {1'735'787'045'123'456'789, 1'735'787'045'123},
  };
  for (auto const& [nanos, millis] : cases) EXPECT_EQ(unix_millis(at_nanos(nanos)), millis) << nanos;
}

TEST(SystemClock, TellsTheRealTimeAndSleeps) {
  auto const before = WallClock::now();
  // Calls the project's own clock object, not the standard type that WallClock names. The sleep is
  // measured on the steady clock, which is not affected by changes to the system time.
  auto const steady_before = system_clock().steady_now();
  system_clock().sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(system_clock().steady_now() - steady_before, std::chrono::milliseconds(5));
  auto const now = system_clock().now();
  EXPECT_GE(now, before);
  // Only has to prove that this is real time, so the bound is wide enough for a slow machine.
  EXPECT_LT(now - before, std::chrono::seconds(60));
}

}  // namespace
}  // namespace orv
