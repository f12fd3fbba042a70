/*
 * Assembles the set of callbacks through which task creation reaches the workspace, session and
 * skill code. The defaults do real work for the workspace folder and the session path, while the
 * remaining members succeed with an empty or negative answer. pi_task_services starts from those
 * defaults and lays the managed object's filled members over them. It builds a new set on each
 * call, so a member filled in later is picked up by the next call.
 */
#include "agent_runtime/pi_task_services.h"

#include "host/app_handle.h"
#include "sessions/pi_session_path.h"
#include "workspace/task_workspaces.h"

namespace orv {

PiTaskServices default_pi_task_services() {
  PiTaskServices services;
  services.ensure_task_workspace = [](AppHandle& app, std::string_view cwd, std::string_view task_id) {
    return ensure_task_workspace(app, cwd, task_id);
  };
  services.validate_pi_session_path = validate_pi_session_path;
  // An empty list is a success, so the caller sees a workspace without skills and not an error.
  services.scan_project_skills = [](std::filesystem::path const&) -> Result<std::vector<std::filesystem::path>> {
    return std::vector<std::filesystem::path>();
  };
  services.resolve_task_skills = [](AppHandle&, std::filesystem::path const&,
                                    std::filesystem::path const&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>();
  };
  services.sync_github_workflow_skill = [](AppHandle&, std::filesystem::path const&) -> Status { return ok(); };
  services.sync_dingtalk_dws_skill = [](AppHandle&, std::filesystem::path const&) -> Status { return ok(); };
  services.dingtalk_dws_task_env = [](AppHandle&, LaunchEnvironment&, std::string const&) -> Status { return ok(); };
  services.github_plugin_ready = [](AppHandle&) { return false; };
  services.read_github_token = [](AppHandle&) { return std::optional<std::string>(); };
  return services;
}

PiTaskServices pi_task_services(AppHandle& app) {
  auto services = default_pi_task_services();
  auto const managed = app.state().try_get<PiTaskServices>();
  if (!managed) return services;
  // An empty std::function tests false and leaves the default in place; calling one would throw
  // std::bad_function_call. A member added to PiTaskServices needs its own line below, or its
  // managed value is ignored.
  auto take = [](auto& target, auto const& given) {
    if (given) target = given;
  };
  take(services.ensure_task_workspace, managed->ensure_task_workspace);
  take(services.validate_pi_session_path, managed->validate_pi_session_path);
  take(services.scan_project_skills, managed->scan_project_skills);
  take(services.resolve_task_skills, managed->resolve_task_skills);
  take(services.sync_github_workflow_skill, managed->sync_github_workflow_skill);
  take(services.sync_dingtalk_dws_skill, managed->sync_dingtalk_dws_skill);
  take(services.dingtalk_dws_task_env, managed->dingtalk_dws_task_env);
  take(services.github_plugin_ready, managed->github_plugin_ready);
  take(services.read_github_token, managed->read_github_token);
  return services;
}

}  // namespace orv
