#include "workspace/goal_commands.h"

#include <functional>

#include "command/command_call.h"
#include "support/text.h"

namespace orv {

namespace {

// The current position in a plan: the first open checkpoint, else the last one, 0 without a plan.
std::uint64_t first_open_checkpoint(std::vector<Checkpoint> const& checkpoints) {
  for (std::size_t index = 0; index < checkpoints.size(); ++index) {
    if (!checkpoints[index].done) return index;
  }
  return checkpoints.empty() ? 0 : checkpoints.size() - 1;
}

// Writes `goal` and only then makes it current.
Result<GoalState> replace_goal(GoalStore& store, GoalState goal, std::string_view poisoned_text) {
  auto current = store.current().lock();
  if (!current) return fail(std::string(poisoned_text));
  if (auto written = persist_goal_state(store, goal); !written) return fail(std::move(written.error()));
  **current = goal;
  return goal;
}

// The shared shape of pause, resume, complete and toggle: change the current goal, stamp it, write it, and
// put the previous goal back when the write fails.
Result<GoalState> change_goal(GoalStore& store, std::function<void(GoalState&)> const& change) {
  auto current = store.current().lock();
  if (!current) return fail(std::string(kGoalLockBrokenText));
  std::optional<GoalState>& held = **current;
  if (!held) return fail(std::string(kNoGoalText));
  GoalState& goal = *held;
  GoalState const before = goal;
  change(goal);
  goal.updated_at = store.now_ms();
  if (auto written = persist_goal_state(store, goal); !written) {
    goal = before;
    return fail(std::move(written.error()));
  }
  return goal;
}

Result<Json> goal_reply(Result<GoalState> result) {
  if (!result) return fail(std::move(result.error()));
  return Json(to_json(*result));
}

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
  return **current;
}

Result<GoalState> set_goal(GoalStore& store, GoalInput const& input) {
  if (trim_unicode_whitespace(input.objective).empty() || trim_unicode_whitespace(input.success_criteria).empty()) {
    return fail(std::string(kGoalInputEmptyText));
  }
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
  return replace_goal(store, placeholder_goal(store.now_ms()), kGoalClearLockText);
}

Result<GoalState> pause_goal(GoalStore& store) {
  return change_goal(store, [](GoalState& goal) { goal.status = kGoalStatusPaused; });
}

Result<GoalState> resume_goal(GoalStore& store) {
  return change_goal(store, [](GoalState& goal) { goal.status = kGoalStatusRunning; });
}

Result<GoalState> complete_goal(GoalStore& store) {
  return change_goal(store, [](GoalState& goal) {
    goal.status = kGoalStatusCompleted;
    for (auto& checkpoint : goal.checkpoints) checkpoint.done = true;
    goal.current_checkpoint = goal.checkpoints.empty() ? 0 : goal.checkpoints.size() - 1;
  });
}

Result<GoalState> toggle_goal_checkpoint(GoalStore& store, std::uint64_t index) {
  return change_goal(store, [index](GoalState& goal) {
    if (index < goal.checkpoints.size()) goal.checkpoints[index].done = !goal.checkpoints[index].done;
    goal.current_checkpoint = first_open_checkpoint(goal.checkpoints);
  });
}

void register_goal_commands(CommandHandlers& handlers) {
  handlers.set("goal_get", [](CommandCall& call) -> Result<Json> {
    auto store = goal_store(call);
    if (!store) return fail(std::move(store.error()));
    auto goal = current_goal(**store);
    if (!goal) return fail(std::move(goal.error()));
    if (!*goal) return Json(nullptr);
    return Json(to_json(**goal));
  });
  handlers.set("goal_set", [](CommandCall& call) -> Result<Json> {
    auto raw = call.args().json("input");
    if (!raw) return fail(std::move(raw.error()));
    auto input = goal_input_from_json(*raw);
    if (!input) return fail(call.args().invalid("input", input.error()));
    auto store = goal_store(call);
    if (!store) return fail(std::move(store.error()));
    return goal_reply(set_goal(**store, *input));
  });
  handlers.set("goal_toggle_checkpoint", [](CommandCall& call) -> Result<Json> {
    auto index = call.args().u64("index");
    if (!index) return fail(std::move(index.error()));
    auto store = goal_store(call);
    if (!store) return fail(std::move(store.error()));
    return goal_reply(toggle_goal_checkpoint(**store, *index));
  });
  using GoalChange = Result<GoalState> (*)(GoalStore&);
  for (auto [name, change] : {std::pair<std::string_view, GoalChange>{"goal_clear", clear_goal},
                              std::pair<std::string_view, GoalChange>{"goal_pause", pause_goal},
                              std::pair<std::string_view, GoalChange>{"goal_resume", resume_goal},
                              std::pair<std::string_view, GoalChange>{"goal_complete", complete_goal}}) {
    handlers.set(name, [change](CommandCall& call) -> Result<Json> {
      auto store = goal_store(call);
      if (!store) return fail(std::move(store.error()));
      return goal_reply(change(**store));
    });
  }
}

}  // namespace orv
