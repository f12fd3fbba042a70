#include "support/guarded.h"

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
    auto moved = std::move(*lock);
    moved->assign("x");
  }
  EXPECT_FALSE(value.is_poisoned());
  value.poison_for_testing();
  EXPECT_FALSE(value.lock().has_value());
}

}  // namespace
}  // namespace orv
