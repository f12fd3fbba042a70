/*
 * Runs the bundled dws tool for a DingTalk account and keeps a small settings file that says
 * whether a login is pending and which profile is bound. Login, logout and switch build their
 * command line through dws_command, start the tool, save the settings and then answer with freshly
 * computed connector info. A login is not waited for: it leaves a pending mark, which a later info
 * request turns into a binding once the tool lists a profile to bind. Task creation and task start
 * judge by the same settings, without running the tool, whether a task gets the tool's variables
 * and its skill folder.
 */
#include "skills/dingtalk_dws.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sys/stat.h>

#include "agent_runtime/pi_task_services.h"
#include "build_settings.h"
#include "agent_runtime/runtime_paths.h"
#include "command/command_call.h"
#include "skills/commands.gen.h"
#include "skills/skill_dir_replace.h"
#include "host/app_handle.h"
#include "support/files.h"
#include "workspace/staged_write.h"

namespace orv {
namespace {

// Milliseconds. Atomic, so that a store from one thread and a load in another do not race.
std::atomic<std::int64_t> g_dws_time_limit_ms{0};  // 0: the default

// stat follows links, so a link to a regular file passes; a folder, a dangling link or an
// unreachable path gives false.
bool is_regular_file_followed(fs::path const& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Copies the value out, because a later change of the environment may invalidate what getenv
// points to. An unset PATH reads as empty text.
std::string own_path_variable() {
  char const* value = std::getenv("PATH");
  return value ? std::string(value) : std::string();
}

// A waited invocation: standard input empty, both outputs captured (bounded), the time limit applied. A
// time-out has killed the tool's process group and counts as a failed exit.
enum class InvocationOutcome { NotStarted, Failed, Succeeded };
struct Invocation {
  // The default stands for a start that gave no result, so an empty Invocation is already the
  // right answer in run_dws.
  InvocationOutcome outcome = InvocationOutcome::NotStarted;
  std::string output;
};

// Sets all three stream modes itself, since dws_command leaves them to its caller. Output is
// handed on only after a successful exit within both the time limit and the size limit.
Invocation run_dws(SpawnOptions options) {
  options.stdin_mode = StdioMode::Pipe;  // run_and_capture connects it to the null device
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  auto captured = run_and_capture(std::move(options), {}, dingtalk_dws_time_limit(), kMaxDwsOutputBytes);
  // Kept apart from Failed so that logout and switch can show a different text when the tool could
  // not be started at all.
  if (!captured) return {};
  // An overflow counts as a failure even when the tool exits with success: output cut at 1 MiB
  // would be an incomplete JSON document.
  if (captured->timed_out || captured->output_overflowed || !captured->status.success()) {
    return {InvocationOutcome::Failed, {}};
  }
  return {InvocationOutcome::Succeeded, std::move(captured->stdout_text)};
}

// A profile can be shown while `configured` is false: with unbound settings and a listing whose
// current profile is "a", `bound` is "a" through the fallback, but `enabled` is false, so the
// reply names "a" and still says not configured.
DingTalkConnectorInfo info_from(DingTalkDwsSettings const& settings, std::optional<DingTalkDwsProfile> const& bound,
                                std::vector<DingTalkDwsProfile> profiles, bool installed) {
  DingTalkConnectorInfo info;
  info.installed = installed;
  info.configured = bound.has_value() && settings.enabled;
  info.binding = settings.login_pending;
  if (bound) {
    info.profile = bound->profile;
    info.account = bound->user_name;
    info.display_name = bound->corp_name;
  }
  info.profiles = std::move(profiles);
  return info;
}

}  // namespace

OrderedJson to_json(DingTalkDwsProfile const& profile) {
  OrderedJson record = OrderedJson::object();
  record["profile"] = profile.profile;
  record["corpName"] = optional_text(profile.corp_name);
  record["userName"] = optional_text(profile.user_name);
  record["status"] = optional_text(profile.status);
  record["isCurrent"] = profile.is_current;
  return record;
}

OrderedJson to_json(DingTalkConnectorInfo const& info) {
  OrderedJson record = OrderedJson::object();
  record["id"] = "dingtalk";
  record["name"] = "钉钉";
  record["description"] = "消息、待办、日历、会议室、文档、审批与组织协作";
  record["repository"] = build_settings::kDwsRepositoryUrl;
  record["installed"] = info.installed;
  record["configured"] = info.configured;
  // `configured` already takes the stored enabled flag into account, so both keys carry the same
  // value.
  record["enabled"] = info.configured;
  record["binding"] = info.binding;
  record["profile"] = optional_text(info.profile);
  record["account"] = optional_text(info.account);
  record["displayName"] = optional_text(info.display_name);
  OrderedJson profiles = OrderedJson::array();
  for (auto const& profile : info.profiles) profiles.push_back(to_json(profile));
  record["profiles"] = std::move(profiles);
  return record;
}

// All or nothing: a single bad key discards the others too. {"enabled": true, "loginPending":
// false, "profile": 5} reads as unbound, not as enabled without a profile.
DingTalkDwsSettings parse_dingtalk_dws_settings(std::string_view text) {
  auto const parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  auto const enabled = parsed->find("enabled");
  auto const pending = parsed->find("loginPending");
  if (enabled == parsed->end() || !enabled->is_boolean()) return {};
  if (pending == parsed->end() || !pending->is_boolean()) return {};
  DingTalkDwsSettings settings;
  if (!read_optional_text(*parsed, "profile", settings.profile)) return {};
  settings.enabled = enabled->get<bool>();
  settings.login_pending = pending->get<bool>();
  return settings;
}

std::string serialize_dingtalk_dws_settings(DingTalkDwsSettings const& settings) {
  OrderedJson record = OrderedJson::object();
  record["enabled"] = settings.enabled;
  record["loginPending"] = settings.login_pending;
  record["profile"] = optional_text(settings.profile);
  return to_pretty_json(record);
}

Result<fs::path> dingtalk_dws_settings_path(AppHandle& app) {
  auto const app_data = app.app_data_dir();
  // Joining the file name to an empty folder would give a relative path, and the settings would
  // land in the working folder.
  if (app_data.empty()) return fail(std::string(kUnknownPathText));
  return app_data / kDingTalkDwsSettingsFileName;
}

// An unresolved path, an unreadable file and unusable content all end as the unbound default, so a
// first start without a file needs no special case and callers have no error to handle.
DingTalkDwsSettings load_dingtalk_dws_settings(AppHandle& app) {
  auto const path = dingtalk_dws_settings_path(app);
  if (!path) return {};
  auto const text = read_file_capped(*path, kMaxDingTalkDwsSettingsBytes);
  if (!text) return {};
  return parse_dingtalk_dws_settings(*text);
}

Status save_dingtalk_dws_settings(AppHandle& app, DingTalkDwsSettings const& settings) {
  auto const path = ORV_TRY(dingtalk_dws_settings_path(app));
  // The folder may not exist yet at the first save, and the staged write needs it.
  if (!create_directories_with_mode(path.parent_path(), 0755)) return fail(std::string(kDwsSettingsFolderFailedText));
  // Staged, so that a crash in the middle leaves the earlier state rather than an unreadable (unbound) file.
  if (!write_file_staged(path, serialize_dingtalk_dws_settings(settings))) {
    return fail(std::string(kDwsSettingsWriteFailedText));
  }
  return ok();
}

// The error texts serve direct callers only; list_dingtalk_dws_profiles drops them and returns an
// empty list.
Result<std::vector<DingTalkDwsProfile>> parse_dingtalk_dws_profiles(std::string_view output) {
  auto const parsed = parse_json(output);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("the listing is not an object");
  auto const list = parsed->find("profiles");
  if (list == parsed->end() || !list->is_array()) return fail("the listing has no `profiles` list");
  std::vector<DingTalkDwsProfile> profiles;
  profiles.reserve(list->size());
  for (auto const& entry : *list) {
    if (!entry.is_object()) return fail("a profile is not an object");
    auto const name = entry.find("profile");
    auto const current = entry.find("isCurrent");
    if (name == entry.end() || !name->is_string()) return fail("a profile has no `profile` text");
    if (current == entry.end() || !current->is_boolean()) return fail("a profile has no `isCurrent` flag");
    DingTalkDwsProfile profile;
    profile.profile = name->get<std::string>();
    profile.is_current = current->get<bool>();
    if (!read_optional_text(entry, "corpName", profile.corp_name) ||
        !read_optional_text(entry, "userName", profile.user_name) ||
        !read_optional_text(entry, "status", profile.status)) {
      return fail("a profile text has the wrong type");
    }
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

// With the listing a (current), b: stored "b" gives b, while stored "c" or nothing stored gives a.
// A stored profile that has vanished from the listing therefore falls back to the tool's current
// one. The result is a copy and does not depend on the vector's lifetime.
std::optional<DingTalkDwsProfile> bound_dingtalk_dws_profile(std::vector<DingTalkDwsProfile> const& profiles,
                                                             std::optional<std::string> const& stored) {
  std::string const name = stored.value_or("");
  for (auto const& profile : profiles) {
    if (profile.profile == name) return profile;
  }
  for (auto const& profile : profiles) {
    if (profile.is_current) return profile;
  }
  return std::nullopt;
}

// Looks at the disk on each call and caches nothing, so a tool removed while the program runs is
// noticed at the next use.
Result<fs::path> resolve_dws_executable(AppHandle& app) {
  auto const resources = app.resource_dir();
  if (resources.empty()) return fail(std::string(kUnknownPathText));
  auto executable = resources / kDwsRuntimeFolderName / kDwsExecutableName;
  if (!is_regular_file_followed(executable)) return fail(std::string(kDwsRuntimeMissingText));
  return executable;
}

// Has a side effect: the config and keychain folders exist on disk once this succeeds. For
// example, with the tool in /opt/app/dws-runtime and a base path of "/usr/bin:/bin", PATH becomes
// "/opt/app/dws-runtime:/usr/bin:/bin".
Result<std::vector<std::pair<std::string, std::string>>> dingtalk_dws_env(AppHandle& app, std::string_view base_path) {
  auto const app_data = app.app_data_dir();
  if (app_data.empty()) return fail(std::string(kUnknownPathText));
  auto const folder = app_data / kDingTalkDwsFolderName;
  auto const config = folder / "config";
  auto const keychain = folder / "keychain";
  // The keychain holds the user's DingTalk authorization: only this user may enter either folder.
  if (!create_directories_with_mode(config, 0700)) return fail(std::string(kDwsConfigFolderFailedText));
  if (!create_directories_with_mode(keychain, 0700)) return fail(std::string(kDwsKeychainFolderFailedText));
  auto const executable = ORV_TRY(resolve_dws_executable(app));
  auto const tool_folder = executable.parent_path();
  if (tool_folder.empty()) return fail(std::string(kDwsRuntimePathInvalidText));
  auto path = ORV_TRY(prepend_dws_runtime_path(path_text(tool_folder), base_path));
  return std::vector<std::pair<std::string, std::string>>{
      {"DWS_CONFIG_DIR", path_text(config)},
      {"DWS_KEYCHAIN_DIR", path_text(keychain)},
      {"PATH", std::move(path)},
  };
}

Result<SpawnOptions> dws_command(AppHandle& app, std::vector<std::string> arguments) {
  // Resolved before dingtalk_dws_env is called, so a missing tool is reported before any folder
  // has been created.
  auto executable = ORV_TRY(resolve_dws_executable(app));
  auto const variables = ORV_TRY(dingtalk_dws_env(app, own_path_variable()));
  auto environment = current_environment();
  // Must overwrite: the copied environment normally has a PATH already, and a plain insert would
  // keep that one and lose the tool's folder.
  for (auto const& [name, value] : variables) environment.insert_or_assign(name, value);
  SpawnOptions options;
  options.executable = std::move(executable);
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  return options;
}

// Zero or less means no override. A stored 200 gives 200 ms; a stored 0 gives the default of 30
// seconds.
std::chrono::milliseconds dingtalk_dws_time_limit() {
  auto const shortened = g_dws_time_limit_ms.load();
  return shortened > 0 ? std::chrono::milliseconds(shortened) : kDwsInvocationTimeLimit;
}

void set_dingtalk_dws_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  g_dws_time_limit_ms.store(limit ? limit->count() : 0);
}

// Callers cannot tell an account without profiles from a failed listing. For that reason an empty
// result must not be read as a logout; the callers here leave the saved binding alone when they
// get one.
std::vector<DingTalkDwsProfile> list_dingtalk_dws_profiles(AppHandle& app) {
  // The --timeout argument is handled by the tool itself; run_dws still puts its own limit on the
  // whole invocation.
  auto command = dws_command(app, {"profile", "list", "--format", "json", "--timeout", "3"});
  if (!command) return {};
  auto const listed = run_dws(std::move(*command));
  if (listed.outcome != InvocationOutcome::Succeeded) return {};
  auto profiles = parse_dingtalk_dws_profiles(listed.output);
  if (!profiles) return {};
  // The vector sits inside the Result, so without the move it would be copied.
  return std::move(*profiles);
}

// Starts the tool and waits for it, so a call can take as long as the invocation time limit.
DingTalkConnectorInfo dingtalk_dws_connector_info(AppHandle& app) {
  auto settings = load_dingtalk_dws_settings(app);
  auto profiles = list_dingtalk_dws_profiles(app);
  auto const bound = bound_dingtalk_dws_profile(profiles, settings.profile);
  // Completes a login: pending with nothing stored, and a listing whose current profile is "a",
  // becomes enabled, not pending, profile "a". While no profile can be bound the mark stays, and
  // the next call tries again.
  if (settings.login_pending && bound) {
    settings = DingTalkDwsSettings{.enabled = true, .login_pending = false, .profile = bound->profile};
    (void)save_dingtalk_dws_settings(app, settings);  // the reply shows the new state either way
  }
  // Asked separately, because an empty profile list does not say whether the tool is missing or
  // merely has no account.
  bool const installed = resolve_dws_executable(app).has_value();
  return info_from(settings, bound, std::move(profiles), installed);
}

// Cheap enough for every task start: one small file is read and the disk is checked last, only for
// a bound connector. A first login still pending does not count, since the enabled flag and the
// profile are stored only by the info request that notices it or by a switch.
bool dingtalk_dws_connector_active(AppHandle& app) {
  auto const settings = load_dingtalk_dws_settings(app);
  return settings.enabled && settings.profile.has_value() && resolve_dws_executable(app).has_value();
}

Result<DingTalkConnectorInfo> start_dingtalk_dws_login(AppHandle& app) {
  // Checked here first so that every failure to find the tool gives the same text; dws_command
  // would pass on the path resolver's own.
  if (!resolve_dws_executable(app)) return fail(std::string(kDwsRuntimeMissingText));
  auto command = ORV_TRY(dws_command(app, {"auth", "login"}));
  // Nobody reads from or writes to this process after the start. With pipes, a tool that prints
  // much could block on a full one.
  command.stdin_mode = StdioMode::Null;
  command.stdout_mode = StdioMode::Null;
  command.stderr_mode = StdioMode::Null;
  auto child = Child::spawn(command);
  if (!child) return fail(std::string(kDwsLoginStartFailedText));
  // The login runs for as long as the user takes; only a reaper waits for it.
  detach_reaper(std::move(*child));

  // Marked only after the start succeeded, so a failed start leaves no pending login behind.
  // Loading first keeps an earlier binding's flag and profile.
  auto settings = load_dingtalk_dws_settings(app);
  settings.login_pending = true;
  ORV_TRY(save_dingtalk_dws_settings(app, settings));
  return dingtalk_dws_connector_info(app);
}

// The tool logs out before the settings are cleared, so when it fails the binding stays stored and
// the user can try again. Without a stored profile the tool is not asked to log out, and only the
// settings are reset.
Result<DingTalkConnectorInfo> logout_dingtalk_dws_profile(AppHandle& app) {
  auto const settings = load_dingtalk_dws_settings(app);
  if (settings.profile) {
    auto command = ORV_TRY(dws_command(app, {"auth", "logout", "--profile", *settings.profile, "--yes", "--format", "json"}));
    auto const logged_out = run_dws(std::move(command));
    if (logged_out.outcome == InvocationOutcome::NotStarted) return fail(std::string(kDwsLogoutStartFailedText));
    if (logged_out.outcome == InvocationOutcome::Failed) return fail(std::string(kDwsLogoutFailedText));
  }
  // Resetting also drops a pending mark. Otherwise the info call below could bind a profile that
  // the tool still lists as current.
  ORV_TRY(save_dingtalk_dws_settings(app, DingTalkDwsSettings{}));
  return dingtalk_dws_connector_info(app);
}

// The requested name has to appear in a fresh listing before it is passed to the tool. A listing
// that failed is empty, so it also ends in the expired text.
Result<DingTalkConnectorInfo> switch_dingtalk_dws_profile(AppHandle& app, std::string const& profile) {
  auto const profiles = list_dingtalk_dws_profiles(app);
  bool const listed = std::ranges::any_of(profiles, [&](auto const& entry) { return entry.profile == profile; });
  if (!listed) return fail(std::string(kDwsProfileExpiredText));
  auto command = ORV_TRY(dws_command(app, {"profile", "switch", profile, "--format", "json"}));
  auto const switched = run_dws(std::move(command));
  if (switched.outcome == InvocationOutcome::NotStarted) return fail(std::string(kDwsSwitchStartFailedText));
  if (switched.outcome == InvocationOutcome::Failed) return fail(std::string(kDwsSwitchFailedText));
  // Saved after the tool has switched, so the stored name is one the tool accepted. This also ends
  // a pending login.
  ORV_TRY(save_dingtalk_dws_settings(app, DingTalkDwsSettings{.enabled = true, .login_pending = false, .profile = profile}));
  return dingtalk_dws_connector_info(app);
}

// An inactive connector is a success that leaves the environment untouched. For an active one a
// failure goes to the caller, and no variable is set unless all of them could be computed.
Status dingtalk_dws_task_env(AppHandle& app, LaunchEnvironment& environment, std::string const& path_value) {
  if (!dingtalk_dws_connector_active(app)) return ok();
  auto const variables = ORV_TRY(dingtalk_dws_env(app, path_value));
  for (auto const& [name, value] : variables) environment.set(name, value);
  return ok();
}

namespace {

// The source folder itself has depth 0, so a folder 32 levels below it is still copied and one at
// level 33 is refused. This bounds the recursion.
Status install_dws_skill_files_at(fs::path const& source, fs::path const& destination, int depth) {
  if (depth > kMaxDwsSkillDepth) return fail(std::string(kDwsSkillReadFailedText));
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return fail(std::string(kDwsSkillInstallFailedText));
  fs::directory_iterator listing(source, error);
  if (error) return fail(std::string(kDwsSkillReadFailedText));
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    auto const& path = it->path();
    struct stat info{};
    // lstat describes the entry itself; stat would describe a link's target and the link check
    // below would never match.
    if (::lstat(path.c_str(), &info) != 0) return fail(std::string(kDwsSkillReadFailedText));
    // A link could carry anything of the machine into the agent's skills; the shipped skill has none.
    if (S_ISLNK(info.st_mode)) return fail(std::string(kDwsSkillLinkText));
    auto const target = destination / path.filename();
    if (S_ISDIR(info.st_mode)) {
      ORV_TRY(install_dws_skill_files_at(path, target, depth + 1));
    } else if (!file_operations().copy_file(path, target)) {
      return fail(std::string(kDwsSkillInstallFailedText));
    }
  }
  // A failed increment can end the loop just as the end of the folder does. Without this check a
  // partial copy would pass as complete.
  if (error) return fail(std::string(kDwsSkillReadFailedText));
  return ok();
}

}  // namespace

Status install_dws_skill_files(fs::path const& source, fs::path const& destination) {
  return install_dws_skill_files_at(source, destination, 0);
}

Status sync_dingtalk_dws_skill(AppHandle& app, fs::path const& agent_home) {
  auto const target = agent_home / "skills" / kDwsSkillFolderName;
  if (!dingtalk_dws_connector_active(app)) {
    // Also a dangling link goes: nothing of a stale install is left for the runtime to trip over.
    if (!remove_skill_tree(target)) return fail(std::string(kDwsSkillRemoveFailedText));
    return ok();
  }
  auto const resources = app.resource_dir();
  if (resources.empty()) return fail(std::string(kUnknownPathText));
  auto const source = resources / kDwsRuntimeFolderName / "skills" / kDwsSkillFolderName;
  // Checked before anything is touched, so a missing shipped skill leaves the installed copy as it
  // is.
  if (!is_regular_file_followed(source / "SKILL.md")) return fail(std::string(kDwsSkillMissingText));
  auto const staging = agent_home / "skills" / kDwsSkillStagingFolderName;
  // Leftovers of an interrupted sync would otherwise mix with the new copy, because the copying
  // only adds and overwrites.
  if (!remove_skill_tree(staging)) return fail(std::string(kDwsSkillStagingFailedText));
  // Copying into the staging folder keeps a failure halfway away from the target, which is
  // replaced only once the copy is whole.
  ORV_TRY(install_dws_skill_files(source, staging));
  return replace_skill_dir(staging, target);
}

// Not purely a read: the info call may save a binding when it notices a finished login.
Result<OrderedJson> dingtalk_dws_get_command(CommandCall& call, DingtalkDwsGetArgs&) {
  return to_json(dingtalk_dws_connector_info(call.app()));
}

// Answers once the login process has started, not when the user has finished; the front end learns
// the outcome from later info requests.
Result<OrderedJson> dingtalk_dws_bind_command(CommandCall& call, DingtalkDwsBindArgs&) {
  return record_reply(start_dingtalk_dws_login(call.app()));
}

Result<OrderedJson> dingtalk_dws_select_profile_command(CommandCall& call, DingtalkDwsSelectProfileArgs& args) {
  return record_reply(switch_dingtalk_dws_profile(call.app(), args.profile));
}

Result<OrderedJson> dingtalk_dws_unbind_command(CommandCall& call, DingtalkDwsUnbindArgs&) {
  return record_reply(logout_dingtalk_dws_profile(call.app()));
}

// Assigns these two members only, so whatever else is already set in the services stays.
void fill_dingtalk_dws_task_services(PiTaskServices& services) {
  services.dingtalk_dws_task_env = dingtalk_dws_task_env;
  services.sync_dingtalk_dws_skill = sync_dingtalk_dws_skill;
}

}  // namespace orv
