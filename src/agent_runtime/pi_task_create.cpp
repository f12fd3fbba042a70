/*
 * Brings one runtime child up for a task while holding the lifecycle lock. A live child ends the
 * call early; otherwise paths, workspace, skills, session and credentials are gathered before
 * anything is started. What was gathered reaches the child in two ways: through its environment,
 * fixed at spawn, and through the create frame, sent once the process is registered. Most failures
 * therefore happen while there is nothing to undo, and a frame that cannot be sent takes the new
 * process and its workspace entry out again.
 */
#include "agent_runtime/pi_task_create.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "accounts/provider_settings.h"
#include "accounts/session_credentials.h"
#include "agent_runtime/pi_command_frames.h"
#include "agent_runtime/pi_process_start.h"
#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_runtime_log.h"
#include "agent_runtime/pi_task_close.h"
#include "agent_runtime/pi_task_services.h"
#include "chat/product_headers.h"
#include "context/app_context.h"
#include "host/app_handle.h"
#include "layout/bundled_runtimes.h"
#include "layout/data_folder_layout.h"
#include "support/os_error.h"
#include "support/path_text.h"
#include "support/process.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNodeProgramName = "node";
constexpr std::string_view kRuntimeScriptName = "pi-sdk-runtime.mjs";

// Exists when the file system can report its metadata; a folder counts.
bool path_exists(fs::path const& path) {
  // With the error_code overload a path that cannot be queried counts as absent instead of
  // throwing. Links are followed, so a dangling one is absent too.
  std::error_code error;
  auto const status = fs::status(path, error);
  return !error && fs::exists(status);
}

// Tests presence, not the value: an optional holding false or an empty text is sent as that value,
// and only an unset one becomes null.
template <typename T>
Json or_null(std::optional<T> const& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Takes the task's entry out of the registry (any generation) and ends its process.
void remove_and_terminate(PiRuntimeState const& state, std::string const& task_id) {
  // The entry is moved out under the registry mutex and ended after its release, because ending a
  // process can wait for it and would hold up other tasks. When the lock fails nothing is taken
  // and the call does nothing.
  std::optional<PiTaskProcess> taken;
  if (auto processes = state.lock()) {
    if (auto const found = (*processes)->find(task_id); found != (*processes)->end()) {
      taken.emplace(std::move(found->second));
      (*processes)->erase(found);
    }
  }
  if (taken) terminate_pi_process(std::move(*taken));
}

enum class Reuse { Start, Reused };

// A live child is reused; an exited one is taken out and ended so a new generation can start.
Result<Reuse> check_existing_process(PiRuntimeState const& state, std::string const& task_id) {
  // Callers hold the lifecycle lock, so no other create or close can act on this task between the
  // answer and the start that follows it.
  std::optional<PiTaskProcess> exited;
  {
    auto processes = state.lock();
    if (!processes) return fail(std::string(kPiRuntimeLockFailedText));
    auto const found = (*processes)->find(task_id);
    if (found == (*processes)->end()) return Reuse::Start;
    // try_wait does not block; an empty answer means the child is still running.
    if (!found->second.child.try_wait()) return Reuse::Reused;
    exited.emplace(std::move(found->second));
    (*processes)->erase(found);
  }
  // An exited child still needs this: its watchdog flag is set, its input closed, and processes it
  // left behind in the job are ended before a successor starts.
  terminate_pi_process(std::move(*exited));
  return Reuse::Start;
}

}  // namespace

PiRuntimeLocation locate_pi_runtime(fs::path const& resource_dir) {
  // An empty resource folder falls back to the current one. If that cannot be read either, base
  // stays empty and the paths below become relative, such as "pi-runtime/node".
  fs::path base = resource_dir;
  if (base.empty()) {
    std::error_code error;
    base = fs::current_path(error);
    if (error) base.clear();
  }
  PiRuntimeLocation location;
  location.base = base;
  location.node = base / "pi-runtime" / kNodeProgramName;
  location.script = base / "pi-runtime" / kRuntimeScriptName;
  // For base /opt/app the script is /opt/app/pi-runtime/pi-sdk-runtime.mjs, or
  // /opt/app/pi-sdk-runtime.mjs when the first is missing. The second is not checked here, and
  // node has no second place, so the caller tests both results.
  if (!path_exists(location.script)) location.script = base / kRuntimeScriptName;
  return location;
}

Json pi_create_frame_payload(PiTaskCreateArgs const& args, PiCreateContext const& context) {
  // The agent home's skills folder comes first, then the project folders in the order they were
  // found.
  Json skill_paths = Json::array({path_text(AgentHomeLayout(context.agent_home).skills())});
  for (auto const& folder : context.project_skills) skill_paths.push_back(path_text(folder));
  Json available_models = nullptr;
  if (args.available_models) available_models = Json(*args.available_models);
  // Some switches get a default instead of null: left unset, fastMode and imageGenerationEnabled
  // go out as false, while browserEnabled, folderEnabled and userInputEnabled go out as true. An
  // explicit false is kept in either group.
  return Json{
      {"requestId", "create:" + args.task_id},
      {"cwd", path_text(context.workspace)},
      {"model", or_null(args.model)},
      {"modelConfig", or_null(args.model_config)},
      {"provider", or_null(args.provider)},
      {"effort", or_null(args.effort)},
      {"sessionPath", or_null(context.session_path)},
      {"agentDir", path_text(context.agent_home)},
      {"developerInstructions", or_null(args.developer_instructions)},
      {"activeSkillNames", or_null(args.active_skill_names)},
      {"expertReferences", or_null(args.expert_references)},
      {"enabledSkillNames", context.enabled_skill_names},
      {"skillPaths", std::move(skill_paths)},
      {"expertIds", or_null(args.expert_ids)},
      {"collaborationMode", or_null(args.collaboration_mode)},
      {"goalMode", or_null(args.goal_mode)},
      {"fastMode", args.fast_mode.value_or(false)},
      {"approvalMode", or_null(args.approval_mode)},
      {"imageGenerationEnabled", args.image_generation_enabled.value_or(false)},
      {"allowHostTools", or_null(args.allow_host_tools)},
      {"allowExtensions", context.extensions.allow_extensions},
      {"extensionPaths", context.extensions.extension_paths},
      {"extensionRoots", context.extensions.extension_roots},
      {"browserEnabled", args.browser_enabled.value_or(true)},
      {"folderEnabled", args.folder_enabled.value_or(true)},
      {"userInputEnabled", args.user_input_enabled.value_or(true)},
      {"planYoloPhase", or_null(args.plan_yolo_phase)},
      {"planning", or_null(args.planning)},
      {"availableModels", std::move(available_models)},
  };
}

void apply_pi_agent_env(PiAgentEnvironment const& agent, LaunchEnvironment& environment) {
  auto const home = path_text(agent.agent_home);
  environment.set("PI_CODING_AGENT_DIR", home);
  environment.set("PI_CODING_AGENT_SESSION_DIR", path_text(AgentHomeLayout(agent.agent_home).sessions()));
  environment.set("ORVENDALE_OMP_HOME", home);
  environment.set("PI_RUNTIME_LOG", path_text(agent.runtime_log));
  environment.set("ORVENDALE_PRIVATE_API_KEY", agent.model_api_key);
  environment.set("PI_API_KEY", agent.model_api_key);
  environment.set("PI_MODEL_BASE_URL", agent.model_base_url);
  environment.set("PI_REQUEST_HEADERS_JSON", agent.request_headers_json);
  environment.set("PI_CU_MANAGED_SOCKET", "1");
  for (auto const& [name, value] : agent.computer_use) environment.set(name, value);
  // Without a token none of the three names is set here, which differs from setting them to an
  // empty text.
  if (agent.github_token) {
    environment.set("ORVENDALE_GITHUB_TOKEN", *agent.github_token);
    environment.set("GH_TOKEN", *agent.github_token);
    environment.set("GITHUB_TOKEN", *agent.github_token);
  }
}

Status create_pi_task(AppHandle& app, PiRuntimeState const& state, PiWorkspaceRegistry const& workspaces,
                      PiTaskCreateArgs const& args) {
  return create_pi_task(app, pi_runtime_host(app), state, workspaces, args);
}

Status create_pi_task(AppHandle& app, std::shared_ptr<PiRuntimeHost> host, PiRuntimeState const& state,
                      PiWorkspaceRegistry const& workspaces, PiTaskCreateArgs const& args) {
  std::string const& task_id = args.task_id;
  append_pi_runtime_log(*host, "core_create_start", task_id, "pi_task_create");
  // Trimming serves this test alone. An id of blanks is refused, but " a " passes and stays " a "
  // as the registry key and in the frame.
  if (trim_unicode_whitespace(task_id).empty()) return fail("Pi 任务 ID 不能为空");

  // Held until the function returns, so the check for an existing process, the start and a
  // possible clean-up form one step as seen by other creates and closes.
  auto lifecycle = pi_lifecycle_lock().lock();
  if (!lifecycle) return fail(std::string(kPiLifecycleLockFailedText));

  auto reuse = ORV_TRY(check_existing_process(state, task_id));
  // Success without a frame: the arguments of this call do not reach the child that is already
  // running.
  if (reuse == Reuse::Reused) {
    append_pi_runtime_log(*host, "core_create_reused", task_id, "existing process");
    return ok();
  }

  auto const runtime = locate_pi_runtime(app.resource_dir());
  // Both files are tested before any folder is made, so an incomplete installation fails early
  // with the path in its text.
  if (!path_exists(runtime.node)) return fail(fmt::format("随包 Node Runtime 不存在：{}", path_text(runtime.node)));
  if (!path_exists(runtime.script)) return fail(fmt::format("Pi Runtime 脚本不存在：{}", path_text(runtime.script)));

  auto const services = pi_task_services(app);
  auto workspace = ORV_TRY(services.ensure_task_workspace(app, args.cwd, task_id));
  // The stripped form is used from here on for the frame's cwd, the spawn folder and the start
  // request, so all three agree.
  auto const workspace_dir = strip_verbatim_prefix(std::move(workspace));

  auto const agent_home = strip_verbatim_prefix(ORV_TRY(resolve_data_folder(app)).agent_home());
  {
    std::error_code error;
    fs::create_directories(agent_home, error);
    if (error) return fail(fmt::format("Pi Skill 目录创建失败：{}", os_error_text(error.value())));
  }

  PiCreateContext context;
  context.workspace = workspace_dir;
  context.agent_home = agent_home;
  // A failed scan is tolerated and leaves the project list empty; the session check below, by
  // contrast, ends the call.
  if (auto skills = services.scan_project_skills(workspace_dir)) context.project_skills = std::move(*skills);

  auto session = ORV_TRY(services.validate_pi_session_path(args.session_path, agent_home));
  context.session_path = std::move(session);

  ORV_TRY(services.sync_github_workflow_skill(app, agent_home));
  ORV_TRY(services.sync_dingtalk_dws_skill(app, agent_home));

  // A given list wins even when it is empty. Only an absent one is resolved, after the two skill
  // syncs above, and a failed resolution leaves no names enabled.
  if (args.enabled_skill_names) {
    context.enabled_skill_names = *args.enabled_skill_names;
  } else if (auto names = services.resolve_task_skills(app, agent_home, workspace_dir)) {
    context.enabled_skill_names = std::move(*names);
  }

  context.extensions = discover_pi_extensions(app, agent_home);

  auto const log_dir = pi_runtime_log_dir(*host);
  // A log folder that cannot be made does not stop the task.
  if (!log_dir.empty()) {
    std::error_code ignored;
    fs::create_directories(log_dir, ignored);
  }

  auto runtimes = ORV_TRY(locate_bundled_runtimes(app));
  auto settings = load_provider_settings(app);
  if (!settings) return fail(fmt::format("模型配置读取失败：{}", settings.error()));
  auto api_key = resolve_model_api_key(app);
  if (!api_key) return fail(fmt::format("模型 API Key 读取失败：{}", api_key.error()));

  LaunchEnvironment environment;
  apply_bundled_runtime_env(runtimes, environment);
  ORV_TRY(services.dingtalk_dws_task_env(app, environment, runtimes.path_value));
  PiAgentEnvironment agent{
      .agent_home = agent_home,
      .runtime_log = log_dir.empty() ? fs::path() : log_dir / kPiRuntimeLogFileName,  // empty: no log
      .model_api_key = std::move(*api_key),
      .model_base_url = settings->base_url,
      .request_headers_json = pi_request_headers_json(kVersionText),
      .computer_use = computer_use_bridge_env(app),
      .github_token = std::nullopt,
  };
  // A missing token is no error; the child then starts without the GitHub variables.
  if (services.github_plugin_ready(app)) agent.github_token = services.read_github_token(app);
  apply_pi_agent_env(agent, environment);

  SpawnOptions spawn;
  spawn.executable = runtime.node;
  spawn.arguments = {runtime.script.string()};
  spawn.working_directory = workspace_dir;
  spawn.environment = environment.applied_to(current_environment());

  // Once this succeeds the process is registered, so later failures must undo it. Sending comes
  // after it because the frame is addressed by task id through the registry.
  ORV_TRY(start_pi_process(host, state, workspaces, PiProcessStart{task_id, std::move(spawn), workspace_dir}));
  append_pi_runtime_log(*host, "core_task_registered", task_id, "pi process inserted");

  auto sent = send_pi_command(*host, state, task_id, "create", pi_create_frame_payload(args, context));
  if (sent) return ok();
  // Removing any generation is right here, as the lifecycle lock keeps other creates and closes
  // from replacing the entry. The workspace result is dropped so that the caller gets the send
  // error.
  remove_and_terminate(state, task_id);
  (void)workspaces.remove(task_id);
  append_pi_runtime_log(*host, "core_create_failed_cleanup", task_id, sent.error());
  return fail(sent.error());
}

}  // namespace orv
