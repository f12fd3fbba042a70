/*
 * Creates a git worktree for a task and answers its folder as text. create_git_worktree asks git
 * for the repository's top level, derives one name from the thread id and the clock, and uses it
 * for both the folder and the new branch. Each step needs the one before it, and a failure ends
 * the call at once.
 */
#include "workspace/git_worktree.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "command/command_call.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/text.h"
#include "workspace/commands.gen.h"
#include "workspace/git_workspace.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWorktreeNameChars = 8;

// Plain range tests do not depend on the locale, and they reject bytes of multi-byte characters.
bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The final component of the top level as text, or "project" when there is none or it is not UTF-8.
std::string repository_name(fs::path const& top_level) {
  auto name = top_level.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "project";
  return name;
}

}  // namespace

// Thread id "thread-42ab" at second 1700000000 gives "thread42-1700000000". The same id within the
// same second gives the same name again, and git then refuses the branch that already exists.
std::string git_worktree_name(std::string_view thread_id, std::chrono::system_clock::time_point now) {
  std::string prefix;
  for (char c : thread_id) {
    if (prefix.size() == kWorktreeNameChars) break;
    if (is_ascii_alphanumeric(c)) prefix.push_back(c);
  }
  if (prefix.empty()) prefix = "task";
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}-{}", prefix, seconds < 0 ? 0 : seconds);
}

Result<std::string> create_git_worktree(std::string_view workspace, std::string_view thread_id, Clock& clock) {
  // Trimming serves this test only; git receives the workspace text as it came.
  if (trim_unicode_whitespace(workspace).empty()) return fail(std::string(kWorktreeNoWorkspaceText));

  auto printed = ORV_TRY(run_git(fs::path(std::string(workspace)), {"rev-parse", "--show-toplevel"}));
  fs::path const top_level(std::string(trim_unicode_whitespace(printed)));

  auto const name = git_worktree_name(thread_id, clock.now());
  // The parent of "/" is "/" itself, so a repository at the root keeps its worktrees inside it.
  auto const worktrees_folder = top_level.parent_path() / kWorktreesFolderName;
  ORV_TRY(create_directories_with_mode(worktrees_folder, 0755));

  auto const worktree_folder = worktrees_folder / fmt::format("{}-{}", repository_name(top_level), name);
  auto const branch = fmt::format("{}{}", kWorktreeBranchPrefix, name);
  ORV_TRY(run_git(top_level, {"worktree", "add", "-b", branch, worktree_folder.string(), "HEAD"}));
  // Bytes that are not UTF-8 are replaced in the answer only; the folder on disk keeps its real
  // name.
  return utf8_lossy(worktree_folder.string());
}

Result<OrderedJson> create_git_worktree_command(CommandCall&, CreateGitWorktreeArgs& args) {
  return Json(ORV_TRY(create_git_worktree(args.workspace, args.thread_id, system_clock())));
}

}  // namespace orv
