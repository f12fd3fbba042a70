/*
 * Converts goals to and from JSON and keeps the current one in a file. Loading runs from bounded
 * bytes through parse_goal_file and the record readers to a GoalStore; saving runs from to_json
 * through the pretty text to a staged write. manage_goal_store does the loading and hands the
 * store to the application's state. persist_goal_state only writes the file, so its callers must
 * hold the store's mutex and update the current goal themselves.
 */
#include "workspace/goals.h"

#include <array>

#include "host/app_handle.h"
#include "host/state_registry.h"
#include "layout/data_folder_layout.h"
#include "support/files.h"
#include "support/text.h"
#include "workspace/bounded_file_read.h"
#include "workspace/record_fields.h"
#include "workspace/staged_write.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// The readers below address fields by their position in these arrays, so reordering or inserting a
// name means renumbering the matching f[...] indexes.
constexpr auto kCheckpointFields = std::to_array<std::string_view>({"id", "title", "detail", "done"});
constexpr auto kGoalStateFields = std::to_array<std::string_view>(
    {"id", "objective", "successCriteria", "context", "status", "checkpoints", "currentCheckpoint", "createdAt",
     "updatedAt", "inputTokens", "outputTokens"});
constexpr auto kGoalInputFields = std::to_array<std::string_view>({"objective", "successCriteria", "context"});

// Assigns a read field or keeps the first failure.
template <typename T>
bool take(Result<T> read, T& into, std::string& fault) {
  // The false result stops the caller's && chain, so later fields are not read and `fault` keeps
  // the first failure.
  if (!read) {
    fault = std::move(read.error());
    return false;
  }
  into = std::move(*read);
  return true;
}

Result<std::vector<Checkpoint>> checkpoints_from_json(Json const& value) {
  if (!value.is_array()) {
    return fail("invalid type: " + json_unexpected_text(value) + ", expected a sequence");
  }
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(value.size());
  for (auto const& element : value) {
    // One bad checkpoint fails the whole list; no partial plan is returned.
    auto checkpoint = ORV_TRY(checkpoint_from_json(element));
    checkpoints.push_back(std::move(checkpoint));
  }
  return checkpoints;
}

}  // namespace

OrderedJson to_json(Checkpoint const& checkpoint) {
  OrderedJson json = OrderedJson::object();
  json["id"] = checkpoint.id;
  json["title"] = checkpoint.title;
  json["detail"] = checkpoint.detail;
  json["done"] = checkpoint.done;
  return json;
}

// The order of the assignments is the key order in the file and in command replies.
OrderedJson to_json(GoalState const& goal) {
  OrderedJson checkpoints = OrderedJson::array();
  for (auto const& checkpoint : goal.checkpoints) checkpoints.push_back(to_json(checkpoint));
  OrderedJson json = OrderedJson::object();
  json["id"] = goal.id;
  json["objective"] = goal.objective;
  json["successCriteria"] = goal.success_criteria;
  json["context"] = goal.context;
  json["status"] = goal.status;
  json["checkpoints"] = std::move(checkpoints);
  json["currentCheckpoint"] = goal.current_checkpoint;
  json["createdAt"] = goal.created_at;
  json["updatedAt"] = goal.updated_at;
  json["inputTokens"] = goal.input_tokens;
  json["outputTokens"] = goal.output_tokens;
  return json;
}

Result<Checkpoint> checkpoint_from_json(Json const& value) {
  auto fields = ORV_TRY(RecordFields::open(value, "Checkpoint", kCheckpointFields));
  Checkpoint checkpoint;
  std::string fault;
  auto const& f = fields;
  // Each read is evaluated only when the one before it succeeded, so the reported fault belongs to
  // the first bad field in array order.
  if (take(read_u64_field(f[0]), checkpoint.id, fault) && take(read_text_field(f[1]), checkpoint.title, fault) &&
      take(read_text_field(f[2]), checkpoint.detail, fault) && take(read_bool_field(f[3]), checkpoint.done, fault)) {
    return checkpoint;
  }
  return fail(std::move(fault));
}

Result<GoalState> goal_state_from_json(Json const& value) {
  auto fields = ORV_TRY(RecordFields::open(value, "GoalState", kGoalStateFields));
  GoalState goal;
  std::string fault;
  auto const& f = fields;
  // Only types and presence are checked. The nested plan at f[5] goes through
  // checkpoints_from_json, whose failure text is passed on like that of a plain field.
  if (take(read_text_field(f[0]), goal.id, fault) && take(read_text_field(f[1]), goal.objective, fault) &&
      take(read_text_field(f[2]), goal.success_criteria, fault) && take(read_text_field(f[3]), goal.context, fault) &&
      take(read_text_field(f[4]), goal.status, fault) && take(checkpoints_from_json(f[5]), goal.checkpoints, fault) &&
      take(read_u64_field(f[6]), goal.current_checkpoint, fault) && take(read_u64_field(f[7]), goal.created_at, fault) &&
      take(read_u64_field(f[8]), goal.updated_at, fault) && take(read_u64_field(f[9]), goal.input_tokens, fault) &&
      take(read_u64_field(f[10]), goal.output_tokens, fault)) {
    return goal;
  }
  return fail(std::move(fault));
}

Result<GoalInput> goal_input_from_json(Json const& value) {
  auto fields = ORV_TRY(RecordFields::open(value, "GoalInput", kGoalInputFields));
  GoalInput input;
  std::string fault;
  auto const& f = fields;
  // Blank texts are accepted here; set_goal is the one that refuses them.
  if (take(read_text_field(f[0]), input.objective, fault) &&
      take(read_text_field(f[1]), input.success_criteria, fault) && take(read_text_field(f[2]), input.context, fault)) {
    return input;
  }
  return fail(std::move(fault));
}

std::string goal_file_text(std::optional<GoalState> const& goal) {
  // parse_goal_file reads this text back as no goal, so an empty store survives a round trip.
  if (!goal) return "null";
  return to_pretty_json(to_json(*goal));
}

Result<std::optional<GoalState>> parse_goal_file(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  auto parsed = ORV_TRY(parse_json(bytes));
  // An empty optional inside a successful result means that the file says there is no goal, which
  // differs from a file that cannot be parsed.
  if (parsed.is_null()) return std::optional<GoalState>();
  auto goal = ORV_TRY(goal_state_from_json(parsed));
  return std::optional<GoalState>(std::move(goal));
}

std::uint64_t GoalStore::now_ms() const {
  Clock& clock = clock_ != nullptr ? *clock_ : system_clock();
  auto const millis = unix_millis(clock.now());
  // The clamp comes before the cast, because -5 as an unsigned 64-bit number would be
  // 18446744073709551611.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

std::shared_ptr<GoalStore> load_goal_store(fs::path path, Clock* clock) {
  std::optional<GoalState> current;
  // A failed read and a failed parse both fall through with `current` still empty; a file holding
  // null ends the same way, as its parsed value is an empty optional.
  if (auto bytes = read_regular_file_bounded(path, {.max_bytes = kMaxGoalFileBytes})) {
    if (auto goal = parse_goal_file(*bytes)) current = std::move(*goal);
  }
  return std::make_shared<GoalStore>(std::move(path), std::move(current), clock);
}

Status persist_goal_state(GoalStore const& store, std::optional<GoalState> const& goal) {
  // A path that is a bare file name has an empty parent, and then there is no folder to create.
  if (auto const parent = store.path().parent_path(); !parent.empty()) {
    ORV_TRY(create_directories_with_mode(parent, 0777));
  }
  // The folder must exist by now. The result of the write is the answer, and callers rely on it to
  // decide whether the new goal may stay current.
  return write_file_staged(store.path(), goal_file_text(goal));
}

void manage_goal_store(AppHandle& app, fs::path const& app_data_dir) {
  DataFolderLayout const data_folder(app_data_dir);
  // When the data folder cannot be resolved no store is registered at all, which is different from
  // a registered store without a goal.
  if (!data_folder.resolved()) return;
  // No clock is passed, so this store takes its times from the system clock.
  app.state().manage(load_goal_store(data_folder.goal_state()));
}

}  // namespace orv
