/*
 * Finds or creates the folder a task works in. A task id becomes one or two candidate names, each
 * is redirected through the task map, and the first that is a real folder on disk wins. The
 * ensuring path creates a folder when none is found and prefers a given project folder; the
 * artifact path only searches. Both answer canonical paths, and their AppHandle forms just resolve
 * the agent home first. The Pi lookup asks a registry instead of the disk.
 */
#include "workspace/task_workspaces.h"

#include <system_error>

#include "agent_runtime/pi_workspace.h"
#include "agent_runtime/runtime_paths.h"
#include "command/command_call.h"
#include "support/files.h"
#include "support/text.h"
#include "workspace/commands.gen.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Guards text read from a task map file: with no dot or slash allowed, an entry such as "../x"
// cannot lead out of the standalone root. "_" is allowed because sanitized names contain it.
bool is_workspace_name(std::string_view name) {
  if (name.empty()) return false;
  for (char const c : name) {
    bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

// A real folder: a link to one does not count.
bool is_plain_directory(fs::path const& path) {
  std::error_code error;
  // symlink_status describes the link itself, so a link to a folder is not reported as a
  // directory.
  auto const status = fs::symlink_status(path, error);
  return !error && fs::is_directory(status);
}

}  // namespace

std::string sanitize_workspace_name(std::string_view text) {
  std::string name;
  std::size_t index = 0;
  // After the lossy decode the text is valid UTF-8, so the lead byte alone gives each character's
  // length and the steps below stay inside the view.
  auto const lossy = utf8_lossy(text);
  std::string_view const view = lossy;
  while (index < view.size()) {
    auto const byte = static_cast<unsigned char>(view[index]);
    std::size_t length = 1;
    if (byte >= 0xF0) {
      length = 4;
    } else if (byte >= 0xE0) {
      length = 3;
    } else if (byte >= 0xC0) {
      length = 2;
    }
    bool const kept = length == 1 && ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                      (byte >= '0' && byte <= '9') || byte == '-');
    // A multi-byte character is skipped whole and leaves a single "_": "a.é1" becomes "a__1", one
    // mark for the dot and one for the two-byte letter.
    name.push_back(kept ? static_cast<char>(byte) : '_');
    index += length;
  }
  return name;
}

std::vector<std::string> task_workspace_name_candidates(std::string_view task_id) {
  std::vector<std::string> names{sanitize_workspace_name(task_id)};
  // "draft:42" gives draft_42 twice, "draft_42" gives draft_42 then 42, and "42" gives 42 then
  // draft_42.
  if (task_id.size() >= 6 && task_id.starts_with("draft:")) {
    names.push_back("draft_" + sanitize_workspace_name(task_id.substr(6)));
  } else if (task_id.size() >= 6 && task_id.starts_with("draft_")) {
    names.push_back(sanitize_workspace_name(task_id.substr(6)));
  } else {
    names.push_back("draft_" + sanitize_workspace_name(task_id));
  }
  std::vector<std::string> candidates;
  for (auto& name : names) {
    if (name.empty()) continue;
    // There are at most two names, so comparing with the last one kept removes every duplicate. An
    // id of just "draft_" leaves an empty second name, dropped above.
    if (!candidates.empty() && candidates.back() == name) continue;
    candidates.push_back(std::move(name));
  }
  return candidates;
}

std::string resolve_task_map_entry(fs::path const& standalone_root, std::string const& candidate) {
  auto const content = read_file_capped(standalone_root / kTaskMapDirName / candidate, 4096);
  // A redirection that cannot be used is no error: the candidate then stands for itself. Trimming
  // lets an entry end in a newline.
  if (!content || !is_valid_utf8(*content)) return candidate;
  auto const target = trim_unicode_whitespace(*content);
  if (!is_workspace_name(target)) return candidate;
  return std::string(target);
}

std::optional<std::string> pick_task_workspace_dir(std::vector<std::string> const& candidates,
                                                   fs::path const& standalone_root) {
  for (auto const& candidate : candidates) {
    // Answers the candidate, not the name it redirects to, so the caller has to resolve it again.
    if (is_plain_directory(standalone_root / resolve_task_map_entry(standalone_root, candidate))) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> ensure_task_workspace(AppHandle& app, std::string_view project_folder, std::string_view task_id) {
  return ensure_task_workspace_in(resolve_omp_home(app), project_folder, task_id);
}

Result<fs::path> ensure_task_workspace_in(Result<fs::path> const& agent_home, std::string_view project_folder,
                                          std::string_view task_id) {
  // A project folder settles the matter before the task id or agent home is looked at, so an
  // unresolved home does no harm here. canonical fails on a missing path, so a project folder is
  // never created.
  if (auto const project = trim_unicode_whitespace(project_folder); !project.empty()) {
    std::error_code error;
    auto canonical = fs::canonical(fs::path(std::string(project)), error);
    // is_directory resets the error code, hence the second test.
    if (error || !fs::is_directory(canonical, error) || error) return fail("项目目录不可用");
    return canonical;
  }
  if (trim_unicode_whitespace(task_id).empty()) return fail("任务工作区缺少任务标识");
  auto const candidates = task_workspace_name_candidates(task_id);
  if (candidates.empty()) return fail("任务工作区标识无效");
  if (!agent_home) return fail(agent_home.error());

  auto const root = *agent_home / kStandaloneWorkspacesDirName;
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return fail("无法创建任务工作区");
  // With no existing folder the first candidate is used, the sanitized id itself: "draft:7"
  // creates draft_7 unless the map redirects it.
  auto const chosen = pick_task_workspace_dir(candidates, root).value_or(candidates.front());
  auto const workspace = root / resolve_task_map_entry(root, chosen);
  // Checked before creating, because create_directories accepts a link to a folder as already
  // present. The check after it catches a link that took the name in between.
  if (is_symlink_no_follow(workspace)) return fail("任务工作区路径不可用");
  fs::create_directories(workspace, error);
  if (error || !is_plain_directory(workspace)) return fail("无法创建任务工作区");
  auto canonical = fs::canonical(workspace, error);
  if (error) return fail("任务工作区不可用");
  return canonical;
}

Result<fs::path> find_artifact_root(AppHandle& app, std::string_view task_id) {
  return find_artifact_root_in(resolve_omp_home(app), task_id);
}

Result<fs::path> find_artifact_root_in(Result<fs::path> const& agent_home, std::string_view task_id) {
  if (trim_unicode_whitespace(task_id).empty()) return fail("成果文件未关联任务");
  if (!agent_home) return fail(agent_home.error());
  auto const root = *agent_home / kStandaloneWorkspacesDirName;
  for (auto const& candidate : task_workspace_name_candidates(task_id)) {
    auto const workspace = root / resolve_task_map_entry(root, candidate);
    if (!is_plain_directory(workspace)) continue;
    std::error_code error;
    auto canonical = fs::canonical(workspace, error);
    // Once a real folder is found the search is over; a failure here does not move on to the next
    // candidate.
    if (error) return fail("任务工作区不可用");
    return canonical;
  }
  return fail("任务工作区不可用");
}

Result<std::string> lookup_pi_task_workspace(PiWorkspaceRegistry const& registry, std::string const& task_id) {
  auto const found = registry.lookup(task_id);
  // Two layers: a failed lookup is reported as unavailable, a successful one without a value as
  // missing.
  if (!found) return fail(std::string(kPiTaskWorkspaceUnavailableText));
  if (!*found) return fail(std::string(kPiTaskWorkspaceMissingText));
  return (*found)->string();
}

Result<OrderedJson> prepare_reference_workspace_command(CommandCall& call, PrepareReferenceWorkspaceArgs& args) {
  auto folder = ORV_TRY(ensure_task_workspace(call.app(), args.workspace, args.thread_id));
  // Path bytes need not be UTF-8 but JSON text must be, so malformed bytes are replaced in the
  // answer.
  return Json(utf8_lossy(folder.native()));
}

}  // namespace orv
