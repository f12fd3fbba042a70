#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;
class CommandHandlers;

// The application keeps one goal, shared by every window and belonging to no task. It lives in memory in the
// managed GoalStore and in goal-state.json of the application data folder; every change is in the file
// before it becomes current.

// A goal file larger than this is not read (the store starts without a goal).
inline constexpr std::uint64_t kMaxGoalFileBytes = 64 * 1024 * 1024;

// One step of the plan. JSON keys and order: id, title, detail, done.
struct Checkpoint {
  std::uint64_t id = 0;
  std::string title;
  std::string detail;
  bool done = false;

  friend bool operator==(Checkpoint const&, Checkpoint const&) = default;
};

// JSON keys and order: id, objective, successCriteria, context, status, checkpoints, currentCheckpoint,
// createdAt, updatedAt, inputTokens, outputTokens. Times are milliseconds since 1970.
struct GoalState {
  std::string id;
  std::string objective;
  std::string success_criteria;
  std::string context;
  std::string status;  // "idle", "running", "paused", "completed"; any text read from the file is kept
  std::vector<Checkpoint> checkpoints;
  std::uint64_t current_checkpoint = 0;  // not checked against the plan on reading
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  friend bool operator==(GoalState const&, GoalState const&) = default;
};

// The argument of goal_set. JSON keys and order: objective, successCriteria, context.
struct GoalInput {
  std::string objective;
  std::string success_criteria;
  std::string context;
};

OrderedJson to_json(Checkpoint const& checkpoint);
OrderedJson to_json(GoalState const& goal);

// Every key required, other keys skipped, integers 0..2^64-1, or an array of the values in field order.
// Failure: the reader's text.
Result<Checkpoint> checkpoint_from_json(Json const& value);
Result<GoalState> goal_state_from_json(Json const& value);
Result<GoalInput> goal_input_from_json(Json const& value);

// The file's text: two spaces per level, keys in field order, "[]" for an empty plan, UTF-8 unescaped, no
// line end after the closing brace; `null` for no goal.
std::string goal_file_text(std::optional<GoalState> const& goal);
// The file's content: UTF-8, one GoalState or `null` with white space around it and nothing else; a key
// given twice fails.
Result<std::optional<GoalState>> parse_goal_file(std::string_view bytes);

// The managed store: the file's path, fixed when made, and the current goal behind one mutex. Goal commands
// take the mutex alone (never with another lock held) for the whole of their work, file write included.
class GoalStore {
 public:
  // `clock`: null for the system clock; it must outlive the store.
  explicit GoalStore(std::filesystem::path path, std::optional<GoalState> current = std::nullopt,
                     Clock* clock = nullptr)
      : path_(std::move(path)), current_(std::in_place, std::move(current)), clock_(clock) {}

  std::filesystem::path const& path() const { return path_; }
  Guarded<std::optional<GoalState>>& current() { return current_; }
  // Milliseconds since 1970 by the store's clock; 0 for a clock before 1970.
  std::uint64_t now_ms() const;

 private:
  std::filesystem::path path_;
  Guarded<std::optional<GoalState>> current_;
  Clock* clock_;
};

// Never fails and never reports: a missing, unreadable or invalid file gives a store without a goal, and the
// file is left as it is.
std::shared_ptr<GoalStore> load_goal_store(std::filesystem::path path, Clock* clock = nullptr);

// Writes `goal` to the store's file through the staged write, creating the folder first. Takes no lock and
// leaves `current` alone (callers hold the mutex). Failure: the system's or the staged write's text.
Status persist_goal_state(GoalStore const& store, std::optional<GoalState> const& goal);

// Loads the store from app_data_dir/goal-state.json and places it under management (start-up).
void manage_goal_store(AppHandle& app, std::filesystem::path const& app_data_dir);

}  // namespace orv
