#include "workspace/durable_workspace_state.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "command/command_call.h"
#include "layout/data_folder_layout.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/thread_pool.h"
#include "workspace/bounded_file_read.h"
#include "workspace/commands.gen.h"
#include "workspace/record_fields.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr auto kSnapshotFields = std::to_array<std::string_view>({"version", "revision", "values"});
// The framework's text for an application data folder it cannot resolve.
Result<std::map<std::string, std::string>> values_from_json(Json const& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected a map", json_unexpected_text(value)));
  std::map<std::string, std::string> values;
  for (auto const& [key, member] : value.items()) {
    auto text = ORV_TRY(read_text_field(member));
    values.emplace(key, std::move(text));
  }
  return values;
}

}  // namespace

OrderedJson to_json(DurableWorkspaceSnapshot const& snapshot) {
  OrderedJson values = OrderedJson::object();
  for (auto const& [key, value] : snapshot.values) values[key] = value;
  OrderedJson json = OrderedJson::object();
  json["version"] = snapshot.version;
  json["revision"] = snapshot.revision;
  json["values"] = std::move(values);
  return json;
}

std::string durable_snapshot_text(DurableWorkspaceSnapshot const& snapshot) { return to_compact_json(to_json(snapshot)); }

Result<DurableWorkspaceSnapshot> durable_snapshot_from_json(Json const& value) {
  auto fields = ORV_TRY(RecordFields::open(value, "DurableWorkspaceSnapshot", kSnapshotFields));
  DurableWorkspaceSnapshot snapshot;
  auto version = ORV_TRY(read_u8_field(fields[0]));
  auto revision = ORV_TRY(read_u64_field(fields[1]));
  auto values = ORV_TRY(values_from_json(fields[2]));
  return DurableWorkspaceSnapshot{.version = version, .revision = revision, .values = std::move(values)};
}

Result<DurableWorkspaceSnapshot> parse_durable_snapshot(std::string_view bytes) {
  auto parsed = ORV_TRY(parse_json(bytes));
  return durable_snapshot_from_json(parsed);
}

Result<fs::path> durable_state_path(AppHandle& app) {
  return ORV_TRY(resolve_data_folder(app)).durable_workspace_state();
}

Result<DurableWorkspaceSnapshot> read_durable_snapshot(fs::path const& path) {
  auto bytes = read_regular_file_bounded(path, {.max_bytes = kMaxDurableStateBytes});
  if (!bytes) {
    switch (bytes.error().fault) {
      case FileReadFault::NotRegularFile: return DurableWorkspaceSnapshot{};
      case FileReadFault::Unreadable: return fail("无法读取工作区状态");
      case FileReadFault::TooLarge: return fail("工作区状态文件超过安全上限");
    }
  }
  return decode_durable_state_file(*bytes);
}

Result<DurableWorkspaceSnapshot> decode_durable_state_file(std::string_view bytes) {
  if (bytes.size() > kMaxDurableStateBytes) return fail("工作区状态文件超过安全上限");
  auto snapshot = parse_durable_snapshot(bytes);
  if (!snapshot) return fail("工作区状态文件已损坏");
  auto& values = snapshot->values;
  for (auto const& [legacy, current] : kDurableStateLegacyKeys) {
    auto node = values.extract(std::string(legacy));
    if (!node.empty()) values.try_emplace(std::string(current), std::move(node.mapped()));
  }
  ORV_TRY(validate_durable_snapshot(*snapshot));
  return snapshot;
}

Status validate_durable_snapshot(DurableWorkspaceSnapshot const& snapshot) {
  if (snapshot.version != 1) return fail("工作区状态版本无效");
  std::uint64_t bytes = 0;
  for (auto const& [key, value] : snapshot.values) {
    if (std::ranges::find(kDurableStateKeys, key) == kDurableStateKeys.end()) return fail("工作区状态包含未知字段");
    bytes += key.size() + value.size();
  }
  if (bytes > kMaxDurableStateBytes) return fail("工作区状态超过本地安全上限");
  return ok();
}

Status write_durable_snapshot(fs::path const& path, DurableWorkspaceSnapshot const& snapshot) {
  ORV_TRY(validate_durable_snapshot(snapshot));
  auto const folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return fail("工作区状态路径无效");
  if (!create_directories_with_mode(folder, 0777)) return fail("无法创建应用数据目录");
  std::string const text = durable_snapshot_text(snapshot);
  if (text.size() > kMaxDurableStateBytes) return fail("工作区状态文件超过安全上限");

  // Siblings in the program's one naming (".workspace-state-v1.json.orvendale-staged-<uuid>" and
  // "…-backup-<uuid>"), which the start-up sweep knows: whatever a crash leaves is cleared, and a backup
  // standing in for a missing file goes back.
  auto const temporary = temporary_sibling_path(path, kStagedSiblingKind);
  if (!temporary) return fail("无法创建工作区状态临时文件");
  auto& operations = file_operations();
  WriteOptions const options{.mode = 0644, .exclusive = true, .no_follow = true, .sync = true};
  if (auto written = operations.write_file(*temporary, text, options); !written) {
    // A partial temporary file is of no use to anyone; leaving one per failed save would fill a full disk
    // further.
    struct stat info {};
    bool const created = ::lstat(temporary->c_str(), &info) == 0;
    if (created) (void)operations.remove_file(*temporary);
    return fail(created ? "无法写入工作区状态" : "无法创建工作区状态临时文件");
  }

  if (operations.rename(*temporary, path)) {
    (void)operations.sync_directory(folder);
    return ok();
  }

  // The direct replace failed: move the old file aside, try again, and put it back if that fails too.
  auto const backup = temporary_sibling_path(path, kBackupSiblingKind);
  if (backup && is_regular_file_at(path) && operations.rename(path, *backup)) {
    if (operations.rename(*temporary, path)) {
      (void)operations.sync_directory(folder);
      (void)operations.remove_file(*backup);
      return ok();
    }
  }
  if (backup && is_regular_file_at(*backup)) (void)operations.rename(*backup, path);
  (void)operations.remove_file(*temporary);
  return fail("无法原子保存工作区状态");
}

Result<DurableWorkspaceSnapshot> durable_workspace_state_load_job(AppHandle& app, DurableWorkspaceState& state) {
  auto held = state.lock.lock();
  if (!held) return fail(std::string(kDurableStateLockText));
  auto path = ORV_TRY(durable_state_path(app));
  auto snapshot = ORV_TRY(read_durable_snapshot(path));
  ORV_TRY(state.sync_generated_image_history(app, snapshot));
  return snapshot;
}

Result<bool> durable_workspace_state_save_job(AppHandle& app, DurableWorkspaceState& state,
                                              DurableWorkspaceSnapshot const& snapshot,
                                              std::optional<std::uint64_t> base_revision) {
  auto held = state.lock.lock();
  if (!held) return fail(std::string(kDurableStateLockText));
  auto path = ORV_TRY(durable_state_path(app));
  auto stored = ORV_TRY(read_durable_snapshot(path));
  if (snapshot.revision < stored.revision) return false;
  if (base_revision && *base_revision != stored.revision) return false;
  ORV_TRY(write_durable_snapshot(path, snapshot));
  ORV_TRY(state.sync_generated_image_history(app, snapshot));
  return true;
}

namespace {

// Runs `job` as one blocking job and waits; a job that ends abnormally answers the fixed prefix and its
// description.
template <typename T>
Result<T> run_state_job(std::function<Result<T>()> job) {
  auto outcome = run_blocking<Result<T>>([job = std::move(job)]() -> Result<Result<T>> { return job(); });
  if (!outcome) return fail(std::string(kDurableStateJobFailedPrefix) + outcome.error());
  return std::move(*outcome);
}

}  // namespace

Result<OrderedJson> durable_workspace_state_load_command(CommandCall& call, DurableWorkspaceStateLoadArgs&) {
  auto state = ORV_TRY(call.state<DurableWorkspaceState>("state"));
  AppHandle& app = call.app();
  auto snapshot = ORV_TRY(run_state_job<DurableWorkspaceSnapshot>(
      [&app, state] { return durable_workspace_state_load_job(app, *state); }));
  return to_json(snapshot);
}

Result<OrderedJson> durable_workspace_state_save_command(CommandCall& call, DurableWorkspaceStateSaveArgs& args) {
  auto state = ORV_TRY(call.state<DurableWorkspaceState>("state"));
  AppHandle& app = call.app();
  auto saved = ORV_TRY(run_state_job<bool>(
      [&app, state, snapshot = std::move(args.snapshot), base = args.base_revision] {
        return durable_workspace_state_save_job(app, *state, snapshot, base);
      }));
  return Json(saved);
}

}  // namespace orv
