#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

class Clock;

// A task may work in a worktree of its own: a new branch checked out in a folder beside the repository, so
// that its changes stay out of the user's checkout. Nothing lists, reuses or deletes these worktrees.

inline constexpr std::string_view kWorktreeNoWorkspaceText = "任务没有可用的工作目录";
// Beside the repository's top level; every repository in that folder shares it.
inline constexpr std::string_view kWorktreesFolderName = ".quorl-worktrees";
inline constexpr std::string_view kWorktreeBranchPrefix = "quorl/";

// The first 8 ASCII letters or digits of the thread id (else "task"), "-" and the whole seconds since 1970
// (0 for a time before it).
std::string git_worktree_name(std::string_view thread_id, std::chrono::system_clock::time_point now);

// Adds a worktree of the workspace's repository at its current commit, on branch quorl/<name>, in
// <parent of top level>/.quorl-worktrees/<repository name>-<name>; answers that folder. git's trimmed
// standard error is the answer of a failed run; the worktrees folder stays when the add fails.
Result<std::string> create_git_worktree(std::string_view workspace, std::string_view thread_id, Clock& clock);

}  // namespace orv
