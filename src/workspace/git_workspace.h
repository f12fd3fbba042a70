#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {


// The interface shows the git state of a workspace folder. All git work runs the machine's git program; the
// core keeps no git state of its own.

inline constexpr std::string_view kGitWorkspaceNotFolderText = "工作区不是有效目录";
inline constexpr std::string_view kGitTimedOutText = "git 运行超时";
inline constexpr std::string_view kGitOutputTooLargeText = "git 输出过大";

// Every git child is waited for at most this long, and its two outputs together are cut off at this size.
inline constexpr std::chrono::seconds kGitRunTimeout{120};
inline constexpr std::size_t kMaxGitOutputBytes = 64 * 1024 * 1024;

// With more untracked entries than this the snapshot diffs none of them; larger files are never diffed.
inline constexpr std::size_t kMaxDiffedUntrackedEntries = 100;
inline constexpr std::uint64_t kMaxDiffedUntrackedFileBytes = 262'144;

// What one git run left behind.
struct GitRunOutput {
  std::optional<int> exit_code;  // empty when git was ended by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts `git --no-pager -c core.fsmonitor=false -C <folder> <arguments...>` from argv (found through PATH,
// standard input /dev/null, the environment inherited) and waits for it within kGitRunTimeout. Fails with
// the start failure's text, kGitTimedOutText or kGitOutputTooLargeText; any exit code is a result.
// core.fsmonitor=false keeps a repository's own config from running a program on every status.
Result<GitRunOutput> start_git(std::filesystem::path const& folder, std::vector<std::string> const& arguments);

// git's standard error decoded (invalid UTF-8 replaced) and trimmed: the text of a failed run.
std::string git_error_text(GitRunOutput const& output);

// git's standard output decoded (invalid UTF-8 replaced, not trimmed) when it exits with 0, else its
// trimmed standard error (which may be empty).
Result<std::string> run_git(std::filesystem::path const& folder, std::vector<std::string> const& arguments);

struct GitStatusEntry {
  std::string path;      // as git printed it, decoded with invalid UTF-8 replaced
  std::string code;      // the two status letters: "M ", " M", "R ", "??", ...
  std::string raw_path;  // the bytes git printed, relative to the repository's top level
  bool operator==(GitStatusEntry const&) const = default;
};

struct GitWorkspaceStatus {
  std::filesystem::path folder;  // canonical
  std::vector<GitStatusEntry> entries;
  std::string branch;  // empty when detached or unreadable
};

// The entries of `git status --porcelain=v1 -z` output in git's order. A field shorter than 4 bytes or
// whose third byte is not a space is passed over; the field after a rename or copy (its source) is skipped.
std::vector<GitStatusEntry> parse_git_status_porcelain(std::string_view output);

// Canonicalises the folder as received, which must be a directory, then reads its status (untracked files
// listed one by one) and branch. A failed status answers git's own trimmed message.
Result<GitWorkspaceStatus> read_git_status(std::string_view folder);

struct GitSummary {
  std::string branch;
  std::uint64_t change_count = 0;
};
OrderedJson to_json(GitSummary const& summary);

struct GitSnapshot {
  std::string branch;
  std::vector<std::string> files;
  // The unstaged diff, the staged diff, then the diffs of small untracked files, joined.
  std::string diff;
};
OrderedJson to_json(GitSnapshot const& snapshot);

Result<GitSummary> summarize_git_workspace(std::string_view folder);
// The tracked diffs never fail the snapshot: a failed one is empty. Untracked paths are relative to the
// repository's top level (also for a workspace below it), so their diffs run there.
Result<GitSnapshot> snapshot_git_workspace(std::string_view folder);

}  // namespace orv
