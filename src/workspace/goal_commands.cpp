/*
 * Carries out the goal operations on a GoalStore and exposes them as commands. A command fetches
 * the managed store, calls one operation and turns the resulting GoalState into JSON. Setting and
 * clearing go through replace_goal, which stores a whole new goal; pausing, resuming, completing
 * and toggling go through change_goal, which edits the held goal in place. Both helpers keep the
 * mutex until the file write has ended, so two changes cannot interleave between file and memory.
 */
#include "workspace/goal_commands.h"

#include <functional>

#include "command/command_call.h"
#include "support/text.h"
#include "workspace/commands.gen.h"

namespace orv {

namespace {

// The current position in a plan: the first open checkpoint, else the last one, 0 without a plan.
std::uint64_t first_open_checkpoint(std::vector<Checkpoint> const& checkpoints) {
  // With done flags true, false, false the answer is 1; with four finished checkpoints it is 3, so
  // the position stays inside a plan that is not empty.
  for (std::size_t index = 0; index < checkpoints.size(); ++index) {
    if (!checkpoints[index].done) return index;
  }
  return checkpoints.empty() ? 0 : checkpoints.size() - 1;
}

// Writes `goal` and only then makes it current.
Result<GoalState> replace_goal(GoalStore& store, GoalState goal, std::string_view poisoned_text) {
  // The lock can itself fail, and the caller supplies the text so that setting and clearing report
  // it differently.
  auto current = store.current().lock();
  if (!current) return fail(std::string(poisoned_text));
  // Returning here leaves the held goal untouched, since nothing in memory has changed yet.
  if (auto written = persist_goal_state(store, goal); !written) return fail(std::move(written.error()));
  **current = goal;
  return goal;
}

// The shared shape of pause, resume, complete and toggle: change the current goal, stamp it, write it, and
// put the previous goal back when the write fails.
Result<GoalState> change_goal(GoalStore& store, std::function<void(GoalState&)> const& change) {
  auto current = store.current().lock();
  if (!current) return fail(std::string(kGoalLockBrokenText));
  // The first star reaches the guard and the second the optional it protects; the reference is
  // valid only while `current` holds the lock.
  std::optional<GoalState>& held = **current;
  // The placeholder stored by clear_goal counts as a goal here, so this refusal applies only to a
  // store that holds none.
  if (!held) return fail(std::string(kNoGoalText));
  GoalState& goal = *held;
  // The change is made in place, so a full copy is needed to undo it.
  GoalState const before = goal;
  change(goal);
  // Stamped before the write, so that file and memory carry the same time.
  goal.updated_at = store.now_ms();
  if (auto written = persist_goal_state(store, goal); !written) {
    // This also brings back the old updated_at.
    goal = before;
    return fail(std::move(written.error()));
  }
  return goal;
}

Result<OrderedJson> goal_reply(Result<GoalState> result) { return to_json(ORV_TRY(std::move(result))); }

Result<std::shared_ptr<GoalStore>> goal_store(CommandCall& call) { return call.state<GoalStore>("store"); }

}  // namespace

std::vector<Checkpoint> default_goal_plan() {
  return {
      {.id = 1, .title = "理解目标与上下文", .detail = "读取指定文件并确认约束", .done = false},
      {.id = 2, .title = "制定可验证计划", .detail = "拆分任务并定义验证命令", .done = false},
      {.id = 3, .title = "持续执行与修正", .detail = "按检查点实施、测试并修正问题", .done = false},
      {.id = 4, .title = "验证成功条件", .detail = "运行最终检查并整理交付结果", .done = false},
  };
}

GoalState placeholder_goal(std::uint64_t now_ms) {
  return GoalState{.id = "empty",
                   .objective = "尚未创建目标",
                   .success_criteria = "点击“新建目标”开始长期任务。",
                   .context = "",
                   .status = std::string(kGoalStatusIdle),
                   .checkpoints = {},
                   .current_checkpoint = 0,
                   .created_at = now_ms,
                   .updated_at = now_ms,
                   .input_tokens = 0,
                   .output_tokens = 0};
}

Result<std::optional<GoalState>> current_goal(GoalStore& store) {
  auto current = store.current().lock();
  if (!current) return fail(std::string(kGoalReadLockText));
  // Answers a copy, which the caller can use after the lock is released.
  return **current;
}

Result<GoalState> set_goal(GoalStore& store, GoalInput const& input) {
  if (trim_unicode_whitespace(input.objective).empty() || trim_unicode_whitespace(input.success_criteria).empty()) {
    return fail(std::string(kGoalInputEmptyText));
  }
  // The clock is read once, so the id and both times agree: at 1700000000000 the id is
  // "1700000000000".
  auto const now = store.now_ms();
  GoalState goal{.id = std::to_string(now),
                 .objective = input.objective,
                 .success_criteria = input.success_criteria,
                 .context = input.context,
                 .status = std::string(kGoalStatusRunning),
                 .checkpoints = default_goal_plan(),
                 .current_checkpoint = 0,
                 .created_at = now,
                 .updated_at = now,
                 .input_tokens = 0,
                 .output_tokens = 0};
  return replace_goal(store, std::move(goal), kGoalSetLockText);
}

Result<GoalState> clear_goal(GoalStore& store) {
  // Clearing does not empty the store: the placeholder becomes the current goal and is written to
  // the file like any other.
  return replace_goal(store, placeholder_goal(store.now_ms()), kGoalClearLockText);
}

Result<GoalState> pause_goal(GoalStore& store) {
  // The former status is not examined, so a completed goal can be paused too.
  return change_goal(store, [](GoalState& goal) { goal.status = kGoalStatusPaused; });
}

Result<GoalState> resume_goal(GoalStore& store) {
  // Only the status changes; checkpoints that complete_goal marked as done stay done.
  return change_goal(store, [](GoalState& goal) { goal.status = kGoalStatusRunning; });
}

Result<GoalState> complete_goal(GoalStore& store) {
  return change_goal(store, [](GoalState& goal) {
    goal.status = kGoalStatusCompleted;
    for (auto& checkpoint : goal.checkpoints) checkpoint.done = true;
    // Gives the same position as first_open_checkpoint would for a finished plan: 3 for four
    // checkpoints.
    goal.current_checkpoint = goal.checkpoints.empty() ? 0 : goal.checkpoints.size() - 1;
  });
}

// With done flags true, true, false, false, index 2 closes the third checkpoint and the position
// becomes 3; toggling index 0 afterwards reopens the first and moves it back to 0. The status is
// left alone, even when the last open checkpoint closes.
Result<GoalState> toggle_goal_checkpoint(GoalStore& store, std::uint64_t index) {
  return change_goal(store, [index](GoalState& goal) {
    if (index < goal.checkpoints.size()) goal.checkpoints[index].done = !goal.checkpoints[index].done;
    goal.current_checkpoint = first_open_checkpoint(goal.checkpoints);
  });
}

Result<OrderedJson> goal_get_command(CommandCall& call, GoalGetArgs&) {
  auto store = ORV_TRY(goal_store(call));
  auto goal = ORV_TRY(current_goal(*store));
  // No goal is a valid answer, sent as JSON null and not as a failure.
  if (!goal) return Json(nullptr);
  return to_json(*goal);
}

Result<OrderedJson> goal_set_command(CommandCall& call, GoalSetArgs& args) {
  auto store = ORV_TRY(goal_store(call));
  return goal_reply(set_goal(*store, args.input));
}

Result<OrderedJson> goal_toggle_checkpoint_command(CommandCall& call, GoalToggleCheckpointArgs& args) {
  auto store = ORV_TRY(goal_store(call));
  return goal_reply(toggle_goal_checkpoint(*store, args.index));
}

Result<OrderedJson> goal_clear_command(CommandCall& call, GoalClearArgs&) { return goal_reply(clear_goal(*ORV_TRY(goal_store(call)))); }

Result<OrderedJson> goal_pause_command(CommandCall& call, GoalPauseArgs&) { return goal_reply(pause_goal(*ORV_TRY(goal_store(call)))); }

Result<OrderedJson> goal_resume_command(CommandCall& call, GoalResumeArgs&) {
  return goal_reply(resume_goal(*ORV_TRY(goal_store(call))));
}

Result<OrderedJson> goal_complete_command(CommandCall& call, GoalCompleteArgs&) {
  return goal_reply(complete_goal(*ORV_TRY(goal_store(call))));
}

}  // namespace orv
