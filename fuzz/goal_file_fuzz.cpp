// The goal file reader: goal-state.json as the program reads it at start-up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workspace/goals.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > orv::kMaxGoalFileBytes) return 0;  // the loader reads no more than this
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  auto goal = orv::parse_goal_file(bytes);
  if (goal && *goal) {
    // What was read is written back in the same form and reads back equal.
    auto again = orv::parse_goal_file(orv::goal_file_text(*goal));
    if (!again || *again != *goal) __builtin_trap();
  }
  return 0;
}
