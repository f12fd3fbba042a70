#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout/bundled_runtimes.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// What task creation asks of the workspace, session and skill subsystems. The application manages one
// object of this type when those subsystems provide their own; without it task creation uses
// default_pi_task_services(). A subsystem that lands fills its own members in the managed object at set-up.
struct PiTaskServices {
  // The task's workspace folder for the project folder text (may be blank) and the task id.
  std::function<Result<std::filesystem::path>(AppHandle&, std::string_view cwd, std::string_view task_id)>
      ensure_task_workspace;
  // The checked session file for the sessionPath argument and the agent home; nothing when none is given.
  std::function<Result<std::optional<std::string>>(std::optional<std::string> const&, std::filesystem::path const&)>
      validate_pi_session_path;
  // The project skill folders of a workspace.
  std::function<Result<std::vector<std::filesystem::path>>(std::filesystem::path const& workspace)>
      scan_project_skills;
  // The skills a new task has enabled by default, given the agent home and the workspace.
  std::function<Result<std::vector<std::string>>(AppHandle&, std::filesystem::path const& agent_home,
                                                 std::filesystem::path const& workspace)>
      resolve_task_skills;
  // Bring the connector skills in the agent home up to date.
  std::function<Status(AppHandle&, std::filesystem::path const& agent_home)> sync_github_workflow_skill;
  std::function<Status(AppHandle&, std::filesystem::path const& agent_home)> sync_dingtalk_dws_skill;
  // The DingTalk connector's variables, given the PATH value of the bundled runtimes.
  std::function<Status(AppHandle&, LaunchEnvironment&, std::string const& path_value)> dingtalk_dws_task_env;
  std::function<bool(AppHandle&)> github_plugin_ready;
  std::function<std::optional<std::string>(AppHandle&)> read_github_token;
};

// The workspace and session-path rules of this program; no project skills, no default skills and no active
// connector until the skill subsystem provides its own (the skills sit above this folder).
PiTaskServices default_pi_task_services();

// The managed services with every member left empty taken from the defaults.
PiTaskServices pi_task_services(AppHandle& app);

}  // namespace orv
