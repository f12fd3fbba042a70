/*
 * Checks how a value behind a lock becomes poisoned when an exception leaves the locked scope, and
 * how the locking calls treat it afterwards: plain locking refuses, the variants that ignore
 * poison still give access.
 */
#include "support/guarded.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Guarded, ExceptionLeavingLockedScopePoisons) {
  Guarded<int> value;
  {
    auto lock = value.lock();
    ASSERT_TRUE(lock);
    **lock = 7;
  }
  // The write comes before the throw, so the 8 read below shows that poisoning does not roll the
  // value back.
  EXPECT_THROW(
      {
        auto lock = value.lock();
        **lock = 8;
        throw std::runtime_error("broken invariant");
      },
      std::runtime_error);
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock());
  EXPECT_EQ(*value.lock_ignoring_poison(), 8);
}

TEST(Guarded, MovedLockDoesNotPoisonTwiceAndTestHookPoisons) {
  Guarded<std::string> value;
  {
    auto lock = value.lock();
    // Both the moved-from and the new lock are destroyed here; a normal exit leaves the value
    // unpoisoned.
    auto moved = std::move(*lock);
    moved->assign("x");
  }
  EXPECT_FALSE(value.is_poisoned());
  value.poison_for_testing();
  EXPECT_FALSE(value.lock().has_value());
}

TEST(Guarded, TryLockNeverWaitsAndTakesAPoisonedValue) {
  Guarded<int> value;
  {
    auto held = value.lock();
    // Another thread: a second attempt by the holder itself would be undefined.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return value.try_lock_ignoring_poison().has_value(); }).get());
  }
  value.poison_for_testing();
  {
    auto taken = value.try_lock_ignoring_poison();
    ASSERT_TRUE(taken);
    **taken = 3;
  }
  // Taking and changing a poisoned value does not clear the mark.
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_EQ(*value.lock_ignoring_poison(), 3);
}

}  // namespace
}  // namespace orv
