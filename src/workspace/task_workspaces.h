#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

class AppHandle;
class PiWorkspaceRegistry;

inline constexpr std::string_view kStandaloneWorkspacesDirName = "standalone-workspaces";
inline constexpr std::string_view kTaskMapDirName = ".task-map";

// Every character that is not an ASCII letter, digit or "-" becomes one "_".
std::string sanitize_workspace_name(std::string_view text);

// The folder names a task id may have been given, in the order they are tried: the id itself, then its
// other draft spelling ("draft:x" and "draft_x" both stand for the folder draft_x).
std::vector<std::string> task_workspace_name_candidates(std::string_view task_id);

// The folder name that the redirection entry .task-map/<candidate> names, else the candidate.
std::string resolve_task_map_entry(std::filesystem::path const& standalone_root, std::string const& candidate);

// The first candidate whose folder (after redirection) is an existing folder that is not a link.
std::optional<std::string> pick_task_workspace_dir(std::vector<std::string> const& candidates,
                                                   std::filesystem::path const& standalone_root);

// The project folder when one is given (canonical, must be a folder), else the task's standalone workspace,
// created when missing. Answers a canonical path or one finished error text.
Result<std::filesystem::path> ensure_task_workspace(AppHandle& app, std::string_view project_folder,
                                                    std::string_view task_id);
// The same with the agent home given; the error of resolving it is passed through.
Result<std::filesystem::path> ensure_task_workspace_in(Result<std::filesystem::path> const& agent_home,
                                                       std::string_view project_folder, std::string_view task_id);

// The canonical path of the task's existing standalone workspace; creates nothing. Callers use the project
// folder instead when the interface sends one.
Result<std::filesystem::path> find_artifact_root(AppHandle& app, std::string_view task_id);
Result<std::filesystem::path> find_artifact_root_in(Result<std::filesystem::path> const& agent_home,
                                                    std::string_view task_id);

inline constexpr std::string_view kPiTaskWorkspaceUnavailableText = "Pi 任务工作区状态不可用";
inline constexpr std::string_view kPiTaskWorkspaceMissingText = "Pi 任务工作区不存在";

// A copy of the workspace path registered for a running task, looked up by the id exactly as given (no
// trimming, no draft aliases). Holds the registry's mutex only while it copies.
Result<std::string> lookup_pi_task_workspace(PiWorkspaceRegistry const& registry, std::string const& task_id);

}  // namespace orv
