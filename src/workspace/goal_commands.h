#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/result.h"
#include "workspace/goals.h"

namespace orv {


inline constexpr std::string_view kGoalInputEmptyText = "目标和成功条件不能为空";
inline constexpr std::string_view kNoGoalText = "当前没有目标";
inline constexpr std::string_view kGoalReadLockText = "无法读取目标状态";
inline constexpr std::string_view kGoalSetLockText = "无法写入目标状态";
inline constexpr std::string_view kGoalClearLockText = "无法清除目标状态";
inline constexpr std::string_view kGoalLockBrokenText = "目标状态锁已损坏";

inline constexpr std::string_view kGoalStatusIdle = "idle";
inline constexpr std::string_view kGoalStatusRunning = "running";
inline constexpr std::string_view kGoalStatusPaused = "paused";
inline constexpr std::string_view kGoalStatusCompleted = "completed";

// The plan every new goal starts with: four open checkpoints, ids 1 to 4.
std::vector<Checkpoint> default_goal_plan();
// What goal_clear stores: id "empty", status "idle", no plan, both times `now_ms`.
GoalState placeholder_goal(std::uint64_t now_ms);

// The command rules. Each takes the store's mutex for the whole of its work; a change is written to the file
// before it becomes current, and a failed write leaves the current goal as it was.
Result<std::optional<GoalState>> current_goal(GoalStore& store);
// Refuses an objective or success criteria that is blank (Unicode white space) before taking the lock; the
// texts are stored as given.
Result<GoalState> set_goal(GoalStore& store, GoalInput const& input);
Result<GoalState> clear_goal(GoalStore& store);
Result<GoalState> pause_goal(GoalStore& store);
Result<GoalState> resume_goal(GoalStore& store);
Result<GoalState> complete_goal(GoalStore& store);
// An index past the plan toggles nothing but still moves updatedAt and rewrites the file.
Result<GoalState> toggle_goal_checkpoint(GoalStore& store, std::uint64_t index);

}  // namespace orv
