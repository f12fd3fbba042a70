/*
 * Reads a folder's git state by running the git program and answers either a short summary or a
 * snapshot with diffs. Both begin with read_git_status, which resolves the folder, runs git status
 * and parses its NUL-separated fields; the snapshot then appends the unstaged, staged and
 * untracked diffs in that order. start_git hands back whatever exit code git gave, and run_git
 * builds on it by turning a nonzero exit into a failure. The two commands pass this work to
 * run_blocking and wrap the finished record as a JSON reply.
 */
#include "workspace/git_workspace.h"

#include <system_error>
#include <utility>

#include "command/command_call.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "workspace/commands.gen.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// The decoded text is a temporary, so the trimmed part is copied into a string of its own before
// the statement ends.
std::string trimmed_output(std::string_view bytes) {
  return std::string(trim_unicode_whitespace(utf8_lossy(bytes)));
}

// The repository's top level as git prints it, or nothing when it cannot be read.
std::optional<fs::path> read_top_level(fs::path const& folder) {
  // Outside a work tree git exits with an error, which run_git reports as a failure and this
  // function as nothing.
  auto printed = run_git(folder, {"rev-parse", "--show-toplevel"});
  if (!printed) return std::nullopt;
  auto top = trim_unicode_whitespace(*printed);
  if (top.empty()) return std::nullopt;
  return fs::path(std::string(top));
}

// The diff of one untracked file against the null device, or nothing when it is not diffed.
std::optional<std::string> untracked_diff(fs::path const& top_level, GitStatusEntry const& entry) {
  std::error_code error;
  auto const status = fs::status(top_level / entry.raw_path, error);  // follows links
  // A file that vanished since the status run ends here, as does a nested repository, which git
  // lists as a folder.
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  auto const size = fs::file_size(top_level / entry.raw_path, error);
  // The limit is inclusive: a file of 262,144 bytes is diffed, one of 262,145 is not. Checking
  // before git starts keeps big files out of the joined text.
  if (error || size > kMaxDiffedUntrackedFileBytes) return std::nullopt;
  // The raw bytes are passed because a decoded path with replaced bytes would name another file.
  // The "--" keeps a file name that starts with a dash from being read as an option.
  auto output = start_git(top_level, {"diff", "--no-index", "--no-ext-diff", "--", "/dev/null", entry.raw_path});
  // With --no-index git exits with 1 when the two sides differ, which is the normal case here.
  // That is why this calls start_git: run_git would treat the 1 as a failure.
  if (!output || !output->exit_code || (*output->exit_code != 0 && *output->exit_code != 1)) return std::nullopt;
  return utf8_lossy(output->stdout_bytes);
}

std::string untracked_part(GitWorkspaceStatus const& status) {
  std::vector<GitStatusEntry const*> untracked;
  for (auto const& entry : status.entries) {
    if (entry.code == "??") untracked.push_back(&entry);
  }
  // Each untracked file costs one git process, so the count is bounded: 100 entries are diffed,
  // 101 give an empty part.
  if (untracked.empty() || untracked.size() > kMaxDiffedUntrackedEntries) return {};
  auto const top_level = read_top_level(status.folder);
  if (!top_level) return {};
  std::string part;
  for (auto const* entry : untracked) {
    // A file without a diff is left out and the others are still added.
    if (auto diff = untracked_diff(*top_level, *entry)) part += *diff;
  }
  return part;
}

}  // namespace

Result<GitRunOutput> start_git(fs::path const& folder, std::vector<std::string> const& arguments) {
  SpawnOptions options;
  options.executable = "git";
  // These are options of git itself and must come before the subcommand, which is the first of the
  // appended arguments.
  options.arguments = {"--no-pager", "-c", "core.fsmonitor=false", "-C", folder.string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  auto captured = run_and_capture(std::move(options), {}, kGitRunTimeout, kMaxGitOutputBytes);
  if (!captured) return fail(std::move(captured.error()));
  // The timeout is tested first, so a run that hit both limits reports the timeout.
  if (captured->timed_out) return fail(std::string(kGitTimedOutText));
  if (captured->output_overflowed) return fail(std::string(kGitOutputTooLargeText));
  return GitRunOutput{captured->status.code, std::move(captured->stdout_text), std::move(captured->stderr_text)};
}

std::string git_error_text(GitRunOutput const& output) { return trimmed_output(output.stderr_bytes); }

Result<std::string> run_git(fs::path const& folder, std::vector<std::string> const& arguments) {
  auto output = start_git(folder, arguments);
  if (!output) return fail(std::move(output.error()));
  // An empty exit code also compares unequal to 0, so a git ended by a signal counts as failed.
  if (output->exit_code != 0) return fail(git_error_text(*output));
  return utf8_lossy(output->stdout_bytes);
}

std::vector<GitStatusEntry> parse_git_status_porcelain(std::string_view output) {
  std::vector<GitStatusEntry> entries;
  bool skip_source = false;
  while (!output.empty()) {
    auto const end = output.find('\0');
    auto const field = output.substr(0, end);
    // Without a closing NUL the rest is the last field and the input is emptied; npos + 1 would
    // wrap to 0 and the loop would never end.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    // This must come before the shape test, because a source path such as "ab cd" would pass as a
    // status field.
    if (skip_source) {
      skip_source = false;
      continue;
    }
    // The shortest field that passes is two status letters, a space and one path byte.
    if (field.size() < 4 || field[2] != ' ') continue;
    auto const code = field.substr(0, 2);
    auto const raw_path = field.substr(3);
    entries.push_back({utf8_lossy(raw_path), std::string(code), std::string(raw_path)});
    skip_source = code.find_first_of("RC") != std::string_view::npos;
  }
  return entries;
}

Result<GitWorkspaceStatus> read_git_status(std::string_view folder) {
  auto canonical = canonical_path(fs::path(std::string(folder)));
  if (!canonical) return fail(std::move(canonical.error()));
  std::error_code error;
  // The error_code overload answers false when the check itself fails, so that case gets the same
  // text.
  if (!fs::is_directory(*canonical, error)) return fail(std::string(kGitWorkspaceNotFolderText));

  // With -z git neither quotes nor escapes paths, which lets the parser keep their bytes.
  auto status = start_git(*canonical, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!status) return fail(std::move(status.error()));
  if (status->exit_code != 0) return fail(git_error_text(*status));

  // Only the status run can fail the whole read; a failed branch run leaves the branch empty.
  auto branch = run_git(*canonical, {"branch", "--show-current"});
  return GitWorkspaceStatus{
      .folder = std::move(*canonical),
      .entries = parse_git_status_porcelain(status->stdout_bytes),
      .branch = branch ? std::string(trim_unicode_whitespace(*branch)) : std::string(),
  };
}

OrderedJson to_json(GitSummary const& summary) {
  OrderedJson json = OrderedJson::object();
  json["branch"] = summary.branch;
  json["changeCount"] = summary.change_count;
  return json;
}

OrderedJson to_json(GitSnapshot const& snapshot) {
  OrderedJson json = OrderedJson::object();
  json["branch"] = snapshot.branch;
  json["files"] = snapshot.files;
  json["diff"] = snapshot.diff;
  return json;
}

Result<GitSummary> summarize_git_workspace(std::string_view folder) {
  auto status = read_git_status(folder);
  if (!status) return fail(std::move(status.error()));
  // Entries are counted, not changes: a file with staged and unstaged edits ("MM") is one, and so
  // is a rename.
  return GitSummary{std::move(status->branch), status->entries.size()};
}

Result<GitSnapshot> snapshot_git_workspace(std::string_view folder) {
  auto status = read_git_status(folder);
  if (!status) return fail(std::move(status.error()));
  GitSnapshot snapshot{.branch = status->branch, .files = {}, .diff = {}};
  for (auto const& entry : status->entries) snapshot.files.push_back(entry.path);
  snapshot.diff = run_git(status->folder, {"diff", "--no-ext-diff", "--"}).value_or("");
  snapshot.diff += run_git(status->folder, {"diff", "--cached", "--no-ext-diff", "--"}).value_or("");
  snapshot.diff += untracked_part(*status);
  return snapshot;
}

namespace {

template <typename Record>
Result<OrderedJson> run_git_job(std::string workspace, Result<Record> (*job)(std::string_view)) {
  // The closure owns the workspace text because the job receives only a view of it. Of the two
  // nested results, the outer one is the failure of the blocking run and the inner one is the
  // job's own answer, which record_reply receives.
  auto result = run_blocking<Result<Record>>(
      [job, workspace = std::move(workspace)]() -> Result<Result<Record>> { return job(workspace); });
  if (!result) return fail(std::move(result.error()));  // the failed job's own description
  return record_reply(std::move(*result));
}

}  // namespace

Result<OrderedJson> git_summary_command(CommandCall&, GitSummaryArgs& args) { return run_git_job(args.workspace, summarize_git_workspace); }

Result<OrderedJson> git_snapshot_command(CommandCall&, GitSnapshotArgs& args) { return run_git_job(args.workspace, snapshot_git_workspace); }

}  // namespace orv
