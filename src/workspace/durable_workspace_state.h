#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The interface's own durable key-value entries, kept as one snapshot in workspace-state-v1.json of the
// application data folder. Values are opaque texts; saves are ordered by the interface's revision number.

inline constexpr std::string_view kDurableStateFileName = "workspace-state-v1.json";
// The state file read, the text about to be written and the sum of key and value bytes: sixteen million each.
inline constexpr std::uint64_t kMaxDurableStateBytes = 16'000'000;
inline constexpr std::string_view kGeneratedImageHistoryKey = "orvendale-generated-image-history-v1";
inline constexpr auto kDurableStateKeys = std::to_array<std::string_view>({
    "orvendale-workspaces",
    "orvendale-workspace",
    "quorl-unread-threads",
    "orvendale-pinned-threads",
    "orvendale-archived-threads-v1",
    "orvendale-expanded-projects-v1",
    "orvendale-local-conversations-v1",
    "orvendale-project-preferences-v1",
    kGeneratedImageHistoryKey,
});
// Keys of older builds, renamed in this order when a file is read (never accepted from a save).
inline constexpr auto kDurableStateLegacyKeys = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"codex-workspaces", "orvendale-workspaces"},
    {"codex-workspace", "orvendale-workspace"},
    {"codex-pinned-threads", "orvendale-pinned-threads"},
});

inline constexpr std::string_view kDurableStateLockText = "工作区状态锁不可用";
inline constexpr std::string_view kDurableStateJobFailedPrefix = "工作区状态后台任务异常：";

// Members in this order; the empty snapshot is version 1, revision 0, no values.
struct DurableWorkspaceSnapshot {
  std::uint8_t version = 1;
  std::uint64_t revision = 0;
  std::map<std::string, std::string> values;

  friend bool operator==(DurableWorkspaceSnapshot const&, DurableWorkspaceSnapshot const&) = default;
};

// The written form: compact, "version", "revision", "values", UTF-8 unescaped.
std::string durable_snapshot_text(DurableWorkspaceSnapshot const& snapshot);
OrderedJson to_json(DurableWorkspaceSnapshot const& snapshot);
// The three members required (a member given twice is the JSON reader's fault), other top-level members
// ignored, or an array of the three values; version 0..255 and revision 0..2^64-1 as JSON integers, values
// all strings. Failure: the reader's text.
Result<DurableWorkspaceSnapshot> durable_snapshot_from_json(Json const& value);
// Parses the file's bytes (strict JSON: a repeated member fails) into a snapshot; no renames, no checks.
Result<DurableWorkspaceSnapshot> parse_durable_snapshot(std::string_view bytes);

// The image generation's hand-over of the generated-image history after every load and every save that
// writes. It is called with the durable-state mutex held and takes the image-session lock inside: the lock
// order is always the durable-state mutex first, then the image-session lock, never the reverse. Until image
// generation fills it, it succeeds without effect.
using GeneratedImageHistorySync = std::function<Status(AppHandle& app, DurableWorkspaceSnapshot const& snapshot)>;

// The managed state: one mutex that serialises every load and save of the process, and the sync hook.
struct DurableWorkspaceState {
  struct Unit {};
  Guarded<Unit> lock;
  GeneratedImageHistorySync sync_generated_image_history = [](AppHandle&, DurableWorkspaceSnapshot const&) {
    return ok();
  };
};

// app_data_dir/workspace-state-v1.json; a failure when the folder cannot be resolved.
Result<std::filesystem::path> durable_state_path(AppHandle& app);
// A missing file (or anything but a regular file) gives the empty snapshot; legacy keys are renamed.
Result<DurableWorkspaceSnapshot> read_durable_snapshot(std::filesystem::path const& path);
// The state file's bytes as read_durable_snapshot takes them: the size limit, the strict reader, the legacy
// renames and the checks.
Result<DurableWorkspaceSnapshot> decode_durable_state_file(std::string_view bytes);
Status validate_durable_snapshot(DurableWorkspaceSnapshot const& snapshot);
// Writes a new temporary file (O_EXCL, fsync) and renames it onto the state file; when that rename fails,
// moves the state file aside first and puts it back when the second attempt fails too. Renames and deletes go
// through file_operations().
Status write_durable_snapshot(std::filesystem::path const& path, DurableWorkspaceSnapshot const& snapshot);

// The two blocking jobs; each holds the state's mutex for its whole work, the sync included.
Result<DurableWorkspaceSnapshot> durable_workspace_state_load_job(AppHandle& app, DurableWorkspaceState& state);
// False when the stored revision is higher, or when `base_revision` (the revision of the snapshot the saved one
// was made from) is given and is not the stored one: another window saved since, and the saved values would
// put back what that save changed. Nothing is checked, written or synchronised then.
Result<bool> durable_workspace_state_save_job(AppHandle& app, DurableWorkspaceState& state,
                                              DurableWorkspaceSnapshot const& snapshot,
                                              std::optional<std::uint64_t> base_revision = std::nullopt);

}  // namespace orv
