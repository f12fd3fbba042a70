#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/session_file.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// One listing or lookup looks at no more folder entries than this, across the whole tree.
inline constexpr std::size_t kMaxSessionWalkEntries = 20'000;
inline constexpr std::size_t kMaxPreviewScalars = 400;
inline constexpr std::string_view kTaskLinkCustomType = "orvendale.task";

// What the listing takes from one session file.
struct SessionSummary {
  std::string session_id;             // the first header's id, as written
  std::string cwd;                    // the first non-empty header cwd
  std::optional<std::string> task_id; // of the last "orvendale.task" link, when not blank
  std::optional<std::string> name;    // trimmed, never blank
  std::optional<std::string> preview; // the first user text, white space collapsed, at most 400 characters
  std::uint64_t updated_at = 0;       // last-write time in whole seconds; 0 when unknown or before 1970
};

// The text unchanged when it holds a non-white-space character; otherwise nothing.
std::optional<std::string> non_blank_text(std::optional<std::string> text);
// The `text` of the first part that is an object of "type" "text" with a text `text`; later parts are not
// looked at once one qualifies. Nothing for a value that is not a list.
std::optional<std::string> first_text_part(Json const& parts);
std::string untitled_task_name();
// The id under which the interface knows a session: the task id, except for a draft task whose session id is
// the draft's own ("draft:x" with "draft_x"); the session id when there is no task id.
std::string session_thread_id(std::string_view session_id, std::optional<std::string> const& task_id);

// Reads session files one after another, keeping the parser's buffers from file to file. Each file is read
// once, line by line; a line is parsed in full only when its entry type can change the summary.
class SessionSummaryReader {
 public:
  SessionSummaryReader();
  ~SessionSummaryReader();
  SessionSummaryReader(SessionSummaryReader const&) = delete;
  SessionSummaryReader& operator=(SessionSummaryReader const&) = delete;

  // Nothing for a file that cannot be opened, is no regular file, is larger than kMaxSessionFileBytes or has
  // no header with a non-blank id.
  std::optional<SessionSummary> read(std::filesystem::path const& path);
  // The same for an opened file, read from its current offset (its time comes from the descriptor).
  std::optional<SessionSummary> read(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::optional<SessionSummary> read_session_summary(std::filesystem::path const& path);

// {app data}/omp-home/sessions, neither created nor resolved; the path resolver's text when the application
// data folder cannot be named.
Result<std::filesystem::path> pi_sessions_dir(AppHandle& app);

// Walks `folder` depth first in listing order and calls `on_file` for each file whose extension is exactly
// "jsonl". Links are skipped, folders that cannot be listed are passed over, and the walk stops once
// `counter` (shared by the whole walk) exceeds kMaxSessionWalkEntries.
void walk_session_files(std::filesystem::path const& folder, std::size_t& counter,
                        std::function<void(std::filesystem::path const&)> const& on_file);

// The PiSessionSummary record of one session found at `path`.
Json session_summary_json(SessionSummary const& summary, std::filesystem::path const& path);
// Appends the PiSessionSummary of every session file under `folder`, in walk order.
void collect_session_summaries(std::filesystem::path const& folder, std::vector<Json>& summaries, std::size_t& counter);
// Stable: summaries whose "updatedAt" is a non-negative integer, largest first, then all others.
void session_list_order(std::vector<Json>& summaries);
// The ordered summaries of every session under a sessions folder (empty when it cannot be listed).
std::vector<Json> list_session_folder(std::filesystem::path const& sessions_dir);
// How long a listing waits for a start-up migration of its folder (it runs on the command thread, after the
// start-up gate has held it), and its answer when the migration is still running then.
inline constexpr std::chrono::milliseconds kSessionListMigrationWait{3000};
inline constexpr std::string_view kSessionsBeingPreparedText = "任务会话正在整理中，请稍后再试";
// The body of `pi_session_list`: the whole folder's list, never one of a folder still being migrated.
Result<std::vector<Json>> list_pi_sessions(AppHandle& app,
                                           std::chrono::milliseconds migration_wait = kSessionListMigrationWait);

}  // namespace orv
