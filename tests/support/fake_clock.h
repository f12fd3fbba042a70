#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "support/clock.h"

namespace orv::testing {

// A clock that moves only when told to. `sleep_for` returns at once, advances both times by the requested
// duration and records it, so code that waits or retries runs instantly and its waits can be checked.
class FakeClock final : public Clock {
 public:
  // Starts at 2025-01-02T03:04:05Z on the wall clock and at an arbitrary steady instant.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point wall);

  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::milliseconds duration) override;

  void set_now(std::chrono::system_clock::time_point wall);
  void set_steady_now(std::chrono::steady_clock::time_point steady);
  // Moves the wall and the steady time forward together.
  void advance(std::chrono::nanoseconds duration);

  // Every duration passed to `sleep_for`, in call order.
  std::vector<std::chrono::milliseconds> sleeps() const;
  std::chrono::milliseconds total_slept() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace orv::testing
