/*
 * Pairs a mutex with a thread-local mark: acquire() sets both and the guard's destructor clears
 * both, while a nested acquire() gets an empty guard that releases nothing.
 */
#include "physical_input.h"

#include <exception>
#include <utility>

namespace pf {
namespace {

thread_local bool physical_input_holder_mark = false;

}  // namespace

// The count at entry lets a guard made during another unwinding tell that exception from one
// leaving its own scope.
PhysicalInputLock::Guard::Guard(PhysicalInputLock* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

PhysicalInputLock::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}

PhysicalInputLock::Guard::~Guard() {
  if (owner_ == nullptr) {
    return;
  }
  if (std::uncaught_exceptions() > exceptions_at_entry_) {
    owner_->poisoned_ = true;
  }
  physical_input_holder_mark = false;
  owner_->mutex_.unlock();
}

HelperResult<PhysicalInputLock::Guard> PhysicalInputLock::acquire() {
  if (physical_input_holder_mark) {
    return Guard(nullptr);
  }
  mutex_.lock();
  // Tested after locking, so a thread that was already waiting when the holder failed is refused
  // too.
  if (poisoned_) {
    mutex_.unlock();
    return std::unexpected(physical_lock_poisoned_error());
  }
  physical_input_holder_mark = true;
  return Guard(this);
}

bool PhysicalInputLock::held_by_this_thread() { return physical_input_holder_mark; }

HelperError physical_lock_poisoned_error() {
  return HelperError{std::string(kPhysicalInputLockPoisoned), HelperErrorCode::internal_error};
}

}  // namespace pf
