/*
 * Loads and saves the interface's snapshot as one JSON file, checked in both directions. A command
 * hands its work to a blocking job; the job takes the state's mutex, resolves the path, reads the
 * stored snapshot and, for a save, compares revisions before it writes. Reading runs from bytes
 * through parsing and key renames to validation, and writing validates first, then replaces the
 * file through a temporary one. The history hook runs last, under the same mutex, so it sees
 * snapshots in the order they were loaded or stored.
 */
#include "workspace/durable_workspace_state.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "command/command_call.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/thread_pool.h"
#include "workspace/bounded_file_read.h"
#include "workspace/commands.gen.h"
#include "workspace/record_fields.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// The order matters: durable_snapshot_from_json picks the fields by index, 0 for version, 1 for
// revision, 2 for values.
constexpr auto kSnapshotFields = std::to_array<std::string_view>({"version", "revision", "values"});
// The framework's text for an application data folder it cannot resolve.
Result<std::map<std::string, std::string>> values_from_json(Json const& value) {
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected a map", json_unexpected_text(value)));
  std::map<std::string, std::string> values;
  for (auto const& [key, member] : value.items()) {
    auto text = read_text_field(member);
    if (!text) return fail(std::move(text.error()));
    values.emplace(key, std::move(*text));
  }
  return values;
}

// The name stays in the state file's own folder so that a rename onto it does not cross file
// systems, and the fresh UUID keeps attempts from sharing a name.
Result<fs::path> sibling(fs::path const& folder, std::string_view suffix) {
  auto id = uuid_v4();
  if (!id) return fail(std::move(id.error()));
  return folder / fmt::format(".workspace-state-{}.{}", *id, suffix);
}

}  // namespace

// The map iterates in key order and OrderedJson keeps insertion order, so equal snapshots give the
// same text.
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
  auto fields = RecordFields::open(value, "DurableWorkspaceSnapshot", kSnapshotFields);
  if (!fields) return fail(std::move(fields.error()));
  DurableWorkspaceSnapshot snapshot;
  auto version = read_u8_field((*fields)[0]);
  if (!version) return fail(std::move(version.error()));
  auto revision = read_u64_field((*fields)[1]);
  if (!revision) return fail(std::move(revision.error()));
  auto values = values_from_json((*fields)[2]);
  if (!values) return fail(std::move(values.error()));
  return DurableWorkspaceSnapshot{.version = *version, .revision = *revision, .values = std::move(*values)};
}

Result<DurableWorkspaceSnapshot> parse_durable_snapshot(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return fail(std::move(parsed.error()));
  return durable_snapshot_from_json(*parsed);
}

Result<fs::path> durable_state_path(AppHandle& app) {
  auto const folder = app.app_data_dir();
  if (folder.empty()) return fail(std::string(kUnknownPathText));
  return folder / kDurableStateFileName;
}

// Just the lack of a regular file counts as "nothing saved yet". An unreadable or oversized file
// is an error, otherwise a save would take it for revision 0 and replace it.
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
  // The parser's own text is dropped here for one fixed message.
  if (!snapshot) return fail("工作区状态文件已损坏");
  auto& values = snapshot->values;
  for (auto const& [legacy, current] : kDurableStateLegacyKeys) {
    // The legacy entry is taken out even when the current key exists, and try_emplace then keeps
    // the current value: with "codex-workspace" = "a" and "orvendale-workspace" = "b", "b" stays
    // and "a" is dropped.
    auto node = values.extract(std::string(legacy));
    if (!node.empty()) values.try_emplace(std::string(current), std::move(node.mapped()));
  }
  // Must follow the renames, since validation refuses legacy keys as unknown.
  if (auto valid = validate_durable_snapshot(*snapshot); !valid) return fail(std::move(valid.error()));
  return snapshot;
}

Status validate_durable_snapshot(DurableWorkspaceSnapshot const& snapshot) {
  if (snapshot.version != 1) return fail("工作区状态版本无效");
  std::uint64_t bytes = 0;
  for (auto const& [key, value] : snapshot.values) {
    if (std::ranges::find(kDurableStateKeys, key) == kDurableStateKeys.end()) return fail("工作区状态包含未知字段");
    bytes += key.size() + value.size();
  }
  // Exactly 16,000,000 bytes still pass; the JSON punctuation and escapes are not counted here.
  if (bytes > kMaxDurableStateBytes) return fail("工作区状态超过本地安全上限");
  return ok();
}

Status write_durable_snapshot(fs::path const& path, DurableWorkspaceSnapshot const& snapshot) {
  if (auto valid = validate_durable_snapshot(snapshot); !valid) return valid;
  auto const folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return fail("工作区状态路径无效");
  if (!create_directories_with_mode(folder, 0777)) return fail("无法创建应用数据目录");
  std::string const text = durable_snapshot_text(snapshot);
  // Escaping can push the text over the limit although the values passed: 9,000,000 newlines count
  // as 9,000,000 bytes above but take 18,000,000 as "\n" escapes. Such a file would be refused at
  // the next load.
  if (text.size() > kMaxDurableStateBytes) return fail("工作区状态文件超过安全上限");

  auto temporary = sibling(folder, "tmp");
  if (!temporary) return fail("无法创建工作区状态临时文件");
  // O_EXCL makes an existing name an error, so the write never lands in a file that was already
  // there.
  UniqueFd fd(::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail("无法创建工作区状态临时文件");
  // The order is fixed: all bytes written, flushed to disk, then closed, all before the rename
  // gives them the real name. release() gives up ownership just before close, so the descriptor is
  // not closed twice; if an earlier step fails, fd still owns it.
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    // A partial temporary file is of no use to anyone; leaving one per failed save would fill a full disk
    // further.
    (void)file_operations().remove_file(*temporary);
    return fail("无法写入工作区状态");
  }

  auto& operations = file_operations();
  if (operations.rename(*temporary, path)) return ok();

  // The direct replace failed: move the old file aside, try again, and put it back if that fails too.
  auto backup = sibling(folder, "backup");
  // Without a backup name, or with no state file to move, the second attempt is skipped and the
  // save fails.
  if (backup && is_regular_file_at(path) && operations.rename(path, *backup)) {
    if (operations.rename(*temporary, path)) {
      (void)operations.remove_file(*backup);
      // The new state is in place, so a backup that could not be deleted does not fail the save.
      return ok();
    }
  }
  // The backup exists on disk only if the move aside succeeded; otherwise the state file was never
  // moved and needs no restoring.
  if (backup && is_regular_file_at(*backup)) (void)operations.rename(*backup, path);
  (void)operations.remove_file(*temporary);
  return fail("无法原子保存工作区状态");
}

Result<DurableWorkspaceSnapshot> durable_workspace_state_load_job(AppHandle& app, DurableWorkspaceState& state) {
  auto held = state.lock.lock();
  if (!held) return fail(std::string(kDurableStateLockText));
  auto path = durable_state_path(app);
  if (!path) return fail(std::move(path.error()));
  auto snapshot = read_durable_snapshot(*path);
  if (!snapshot) return snapshot;
  // A failed hook fails the whole load, even though the snapshot was read.
  if (auto synced = state.sync_generated_image_history(app, *snapshot); !synced) return fail(std::move(synced.error()));
  return snapshot;
}

Result<bool> durable_workspace_state_save_job(AppHandle& app, DurableWorkspaceState& state,
                                              DurableWorkspaceSnapshot const& snapshot,
                                              std::optional<std::uint64_t> base_revision) {
  auto held = state.lock.lock();
  if (!held) return fail(std::string(kDurableStateLockText));
  auto path = durable_state_path(app);
  if (!path) return fail(std::move(path.error()));
  auto stored = read_durable_snapshot(*path);
  if (!stored) return fail(std::move(stored.error()));
  // An equal revision passes: with 5 stored, 5 is written and 4 answers false.
  if (snapshot.revision < stored->revision) return false;
  // With 6 stored, a snapshot of revision 7 made from base 5 is refused. When no file exists the
  // stored revision is 0, so a given base must be 0.
  if (base_revision && *base_revision != stored->revision) return false;
  if (auto written = write_durable_snapshot(*path, snapshot); !written) return fail(std::move(written.error()));
  // The file has already been replaced here, so an error from the hook does not mean the old state
  // is still stored.
  if (auto synced = state.sync_generated_image_history(app, snapshot); !synced) return fail(std::move(synced.error()));
  return true;
}

namespace {

// Runs `job` as one blocking job and waits; a job that ends abnormally answers the fixed prefix and its
// description.
template <typename T>
Result<T> run_state_job(std::function<Result<T>()> job) {
  // Two results are nested: the outer one tells whether the job ran to its end, the inner one is
  // the job's own answer and passes through without the prefix.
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
  // The snapshot is moved out of args, which must not be read for it afterwards. Capturing app by
  // reference relies on run_state_job waiting for the job.
  auto saved = ORV_TRY(run_state_job<bool>(
      [&app, state, snapshot = std::move(args.snapshot), base = args.base_revision] {
        return durable_workspace_state_save_job(app, *state, snapshot, base);
      }));
  // A save refused for its revision is a normal reply of false, not an error.
  return Json(saved);
}

}  // namespace orv
