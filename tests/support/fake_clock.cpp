#include "tests/support/fake_clock.h"

#include <algorithm>

namespace orv::testing {

namespace {
// 2025-01-02T03:04:05Z: a fixed, recognisable default so tests never depend on the real date.
constexpr std::chrono::seconds kDefaultWallSinceEpoch{1'735'787'045};
// Far from zero, so a test subtracting durations from it stays in range.
constexpr std::chrono::hours kDefaultSteadySinceEpoch{24 * 365};
}  // namespace

FakeClock::FakeClock() : FakeClock(std::chrono::system_clock::time_point(kDefaultWallSinceEpoch)) {}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall)
    : wall_(wall), steady_(std::chrono::steady_clock::time_point(kDefaultSteadySinceEpoch)) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  // A negative sleep returns at once on a real clock too; time never runs backwards.
  if (duration > std::chrono::milliseconds::zero()) {
    wall_ += duration;
    steady_ += duration;
  }
}

void FakeClock::set_now(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void FakeClock::set_steady_now(std::chrono::steady_clock::time_point steady) {
  std::lock_guard lock(mutex_);
  steady_ = steady;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

std::chrono::milliseconds FakeClock::total_slept() const {
  std::lock_guard lock(mutex_);
  std::chrono::milliseconds total{0};
  for (auto const sleep : sleeps_) total += std::max(sleep, std::chrono::milliseconds::zero());
  return total;
}

}  // namespace orv::testing
