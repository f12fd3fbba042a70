#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;
class Clock;
struct DurableWorkspaceSnapshot;

// The interface keeps the history of its image tasks in the durable workspace state; every load and save
// mirrors it into the agent home's `sessions` folder, so that image tasks are listed beside the agent's own
// sessions. A task without a session file gets a new two-line file; an older title-first file that carries
// another session id is backed up and rewritten to the task's id; every other file is left alone.

inline constexpr std::string_view kImageSessionLockText = "图片会话状态锁不可用";
inline constexpr std::string_view kImageSessionWalkLimitText = "图片会话目录超过安全上限";
inline constexpr std::string_view kImageSessionChangedText = "会话正在变化，已保留原记录，请稍后重试";
inline constexpr std::string_view kImageSessionDefaultTitle = "图片任务";

inline constexpr std::size_t kImageSessionWalkLimit = 20'000;
inline constexpr std::uint64_t kImageSessionRewriteMaxBytes = 65'536;
inline constexpr std::size_t kImageSessionTitleChars = 72;

struct ImageSessionOptions {
  std::size_t walk_limit = kImageSessionWalkLimit;
  // Wall time of the written timestamps; null = the system clock.
  Clock* clock = nullptr;
  // Whether a runtime is running the session with this id now. Its file is then not rewritten (a rename
  // would leave the runtime appending to the replaced file); the next sync tries again.
  std::function<bool(std::string_view session_id)> session_is_live;
  // Called between the first read of a file to rewrite and its publication (tests change the file there).
  std::function<void(std::filesystem::path const& session_file)> before_publish;
};

// Walks `folder` and its subfolders (links neither followed nor collected), adding every file whose extension
// is exactly "jsonl". `counter` counts every entry of the walk, all levels together; past `limit` the walk
// fails with kImageSessionWalkLimitText. A missing folder adds nothing.
Status collect_session_files(std::filesystem::path const& folder, std::vector<std::filesystem::path>& files,
                             std::size_t& counter, std::size_t limit = kImageSessionWalkLimit);

// Whether `path` may be the session file of the image task `key`: `key` is a UUID, the file name ends with
// "_" + key + ".jsonl", its parent folder resolves inside the canonical `sessions_folder`, and the path is
// not a link (a path that does not exist yet passes that last test).
bool is_image_session_path(std::filesystem::path const& sessions_folder, std::filesystem::path const& path,
                           std::string_view key);

// The JSON values of the non-blank lines of a session file (LF ends a line, a CR before it is dropped);
// nothing when a line is not JSON.
std::optional<std::vector<Json>> parse_session_lines(std::string_view text);

// RFC 3339 in UTC with "+00:00": seconds always, a fraction of 3, 6 or 9 digits only when it is not zero (the
// fewest that show every non-zero digit).
std::string image_session_timestamp(std::chrono::system_clock::time_point time);

// Mirrors the parsed history (an object of thread id -> entry) into the canonical sessions folder, entries in
// byte order of their names; the first failure ends the run.
Status write_image_session_metadata(std::filesystem::path const& sessions_folder, Json const& history,
                                    ImageSessionOptions const& options = {});

// The durable state's hook: the history under "orvendale-generated-image-history-v1", when present and JSON,
// mirrored under the process-wide image session lock.
Status sync_generated_image_history(AppHandle& app, DurableWorkspaceSnapshot const& snapshot);

// Makes the managed durable workspace state call sync_generated_image_history after its loads and saves.
void manage_image_session_sync(AppHandle& app);

}  // namespace orv
