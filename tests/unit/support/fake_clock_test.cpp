/*
 * Checks a clock whose sleeps move its time forward and are recorded, without waiting. Wall and
 * steady time are compared by differences where the start value is not fixed. The last test shares
 * one clock between threads.
 */
#include "tests/support/fake_clock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orv::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepAdvancesInsteadOfWaitingAndIsRecorded) {
  FakeClock clock;
  auto const wall = clock.now();
  auto const steady = clock.steady_now();
  auto const real_before = std::chrono::steady_clock::now();

  clock.sleep_for(3600s);
  clock.sleep_for(250ms);
  // A negative sleep is recorded but moves no time, so the total stays 3600.25 s.
  clock.sleep_for(-5ms);

  // The limit is loose for slow machines, yet far below the hour being slept.
  EXPECT_LT(std::chrono::steady_clock::now() - real_before, 10s);
  EXPECT_EQ(clock.now() - wall, 3600s + 250ms);
  EXPECT_EQ(clock.steady_now() - steady, 3600s + 250ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{3600s, 250ms, -5ms}));
  EXPECT_EQ(clock.total_slept(), 3600s + 250ms);
}

TEST(FakeClock, SetAndAdvance) {
  FakeClock clock(std::chrono::system_clock::time_point(1000s));
  EXPECT_EQ(clock.now().time_since_epoch(), 1000s);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now().time_since_epoch(), 1001500ms);

  auto const steady = clock.steady_now();
  // Jumps back from 1001.5 s to 5 s.
  clock.set_now(std::chrono::system_clock::time_point(5s));
  EXPECT_EQ(clock.now().time_since_epoch(), 5s);
  EXPECT_EQ(clock.steady_now(), steady);  // the wall clock may jump; the steady one does not follow
  clock.set_steady_now(steady + 1h);
  EXPECT_EQ(clock.steady_now() - steady, 1h);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FakeClock, ConcurrentSleepersAreAllCounted) {
  FakeClock clock;
  auto const steady = clock.steady_now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; ++j) clock.sleep_for(1ms);
    });
  }
  for (auto& thread : threads) thread.join();
  // A lost update between threads would leave fewer than 8 × 1000 entries or less than 8000 ms.
  EXPECT_EQ(clock.sleeps().size(), 8000u);
  EXPECT_EQ(clock.steady_now() - steady, 8000ms);
}

}  // namespace
}  // namespace orv::testing
