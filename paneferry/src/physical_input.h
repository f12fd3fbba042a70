#pragma once

#include "protocol.h"

#include <atomic>
#include <mutex>

namespace pf {

inline constexpr std::string_view kPhysicalInputLockPoisoned = "physical input lock poisoned";

// The lock every raw input of the process goes through: whoever raises a window for input, tests it for
// occlusion or sends input holds it, so the input of two requests never interleaves. It guards no data. A
// thread that holds it carries a mark, and code running under the mark (the steps of a batch) neither takes
// nor releases it again. A fault unwinding through the holder breaks the lock for good: the input it left
// half-sent (a key held down, a button pressed) makes later input meaningless.
class PhysicalInputLock {
 public:
  // Holds the lock and the calling thread's mark, or neither when the thread already held them; releases
  // what it took on every path out of its scope, a fault included.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    // Whether this guard took the lock (false under a mark set further up the stack).
    bool owns() const { return owner_ != nullptr; }

   private:
    friend class PhysicalInputLock;
    explicit Guard(PhysicalInputLock* owner);
    PhysicalInputLock* owner_;
    int exceptions_at_entry_;
  };

  PhysicalInputLock() = default;
  PhysicalInputLock(PhysicalInputLock const&) = delete;
  PhysicalInputLock& operator=(PhysicalInputLock const&) = delete;

  // Waits for the lock unless this thread holds it already; internal_error "physical input lock poisoned"
  // once it is broken.
  HelperResult<Guard> acquire();
  bool is_poisoned() const { return poisoned_; }
  // Whether the calling thread holds a physical-input lock.
  static bool held_by_this_thread();

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;
};

HelperError physical_lock_poisoned_error();

}  // namespace pf
