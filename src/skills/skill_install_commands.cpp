/*
 * Runs the skill install commands on the blocking pool and lets a generated install be cancelled
 * while it works. A generated install first has its folder resolved and confined to the task
 * workspace, then registers a cancel flag in a locked map shared with the cancel command. The job
 * reads that flag through a reference, so cancelling only asks: the job itself decides when to
 * stop.
 */
#include "skills/skill_install_commands.h"

#include <system_error>

#include <fmt/format.h>

#include "agent_runtime/pi_workspace.h"
#include "skills/commands.gen.h"
#include "support/files.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "workspace/task_workspaces.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotSeparateFolder = "生成 Skill 必须位于当前任务工作区内的独立文件夹";

}  // namespace

// Puts a fresh flag in the map and hands the same flag to the returned guard, so a later cancel
// and the running job see one value. The caller must keep the guard for as long as the job runs.
Result<GeneratedSkillInstallGuard> begin_generated_skill_install(GeneratedSkillInstallState const& state,
                                                                 std::string const& thread_id,
                                                                 std::string const& call_id) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto map = state.installs->lock();
  if (!map) return fail(std::string(kGeneratedSkillStateUnavailableText));
  auto key = std::make_pair(thread_id, call_id);
  // emplace leaves an existing entry untouched, so a repeated request fails without disturbing the
  // flag of the install already running.
  if (!(*map)->emplace(key, cancel).second) return fail("这个 Skill 安装请求正在执行");
  return GeneratedSkillInstallGuard(state.installs, std::move(key), std::move(cancel));
}

// Sets flags but removes no entry. A missing or blank call id reaches every install of the thread,
// and finding no match is still a success.
Status cancel_generated_skill_install(GeneratedSkillInstallState const& state, std::string_view thread_id,
                                      std::optional<std::string> const& call_id) {
  auto map = state.installs->lock();
  if (!map) return fail(std::string(kGeneratedSkillStateUnavailableText));
  auto const wanted = call_id ? trim_unicode_whitespace(*call_id) : std::string_view();
  for (auto& [key, flag] : **map) {
    if (key.first != thread_id) continue;
    // Keys hold the call id as received; an install asked for with blanks around its id is still reached.
    if (!wanted.empty() && trim_unicode_whitespace(key.second) != wanted) continue;
    flag->store(true);
  }
  return ok();
}

Result<InstalledSkillResult> install_generated_skill_command(AppHandle& app, PiWorkspaceRegistry const& workspaces,
                                                             GeneratedSkillInstallState const& state,
                                                             GeneratedSkillRequest const& request,
                                                             GeneratedSkillJob const& job) {
  // A blank id is refused because cancelling reads a blank id as the whole thread.
  if (trim_unicode_whitespace(request.call_id).empty()) return fail("Skill 安装请求缺少调用标识");
  auto workspace_text = lookup_pi_task_workspace(workspaces, request.thread_id);
  if (!workspace_text) return fail(std::move(workspace_text.error()));
  auto workspace = canonical_path(fs::path(*workspace_text));
  if (!workspace) return fail("无法读取当前任务工作区");
  auto relative = validate_generated_skill_path(request.relative_path);
  if (!relative) return fail(std::move(relative.error()));
  // Resolving links before the comparison means a link inside the workspace that points elsewhere
  // is judged by its destination.
  auto candidate = canonical_path(*workspace / *relative);
  if (!candidate) return fail("生成 Skill 文件夹不存在");
  std::error_code error;
  if (*candidate == *workspace || !path_inside(*candidate, *workspace) || !fs::is_directory(*candidate, error)) {
    return fail(std::string(kNotSeparateFolder));
  }
  // Registered only after the checks, so a refused request leaves no entry behind.
  auto guard = begin_generated_skill_install(state, request.thread_id, request.call_id);
  if (!guard) return fail(std::move(guard.error()));
  // There are two layers of result: the outer one fails when the background run itself breaks, the
  // inner one is the job's own answer. std::in_place stores that answer whole, so a job failure
  // keeps its text and does not get the prefix added below.
  auto outcome = run_blocking<Result<InstalledSkillResult>>(
      [&app, &job, folder = *candidate, type = request.capability_type, &flag = guard->cancel_flag()] {
        return Result<Result<InstalledSkillResult>>(std::in_place, job(app, folder, type, flag));
      });
  if (!outcome) return fail(fmt::format("Skill 安装后台任务异常：{}", outcome.error()));
  return std::move(*outcome);
}

// Registers no flag, so cancel_generated_skill_install cannot reach this install.
Result<OrderedJson> install_skill_command(CommandCall& call, InstallSkillArgs& args) {
  auto& app = call.app();
  auto outcome = run_blocking<Result<InstalledSkillResult>>([&app, &args] {
    return Result<Result<InstalledSkillResult>>(std::in_place, install_skill_job(app, args.source_path, args.capability_type));
  });
  if (!outcome) return fail(fmt::format("Skill 导入后台任务异常：{}", outcome.error()));
  return record_reply(std::move(*outcome));
}

Result<OrderedJson> install_generated_skill_command(CommandCall& call, InstallGeneratedSkillArgs& args) {
  auto workspaces = ORV_TRY(call.state<PiWorkspaceRegistry>("workspaces"));
  auto state = ORV_TRY(call.state<GeneratedSkillInstallState>("state"));
  return record_reply(install_generated_skill_command(call.app(), *workspaces, *state, args, install_generated_skill_job));
}

Result<OrderedJson> cancel_generated_skill_install_command(CommandCall& call, CancelGeneratedSkillInstallArgs& args) {
  auto state = ORV_TRY(call.state<GeneratedSkillInstallState>("state"));
  return unit_reply(cancel_generated_skill_install(*state, args.thread_id, args.call_id));
}

}  // namespace orv
