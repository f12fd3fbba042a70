#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/process.h"
#include "support/result.h"

namespace orv {

class AppHandle;
class LaunchEnvironment;
struct PiTaskServices;

// The DingTalk Workspace connector: agent tasks use the DingTalk Workspace command-line tool
// ({resources}/dws-runtime/dws) under the user's DingTalk account. The connector only runs the tool (log in,
// log out, list and switch profiles), keeps its own state in `dingtalk-dws.json` and, while it is active,
// gives every new task's runtime child the tool's folders and a PATH that finds the tool first.

inline constexpr std::string_view kDingTalkDwsSettingsFileName = "dingtalk-dws.json";
inline constexpr std::string_view kDingTalkDwsFolderName = "dingtalk-dws";
inline constexpr std::string_view kDwsRuntimeFolderName = "dws-runtime";
inline constexpr std::string_view kDwsExecutableName = "dws";

inline constexpr std::string_view kDwsRuntimeMissingText = "内置钉钉 DWS 运行时缺失，请重新安装 Orvendale";
inline constexpr std::string_view kDwsRuntimePathInvalidText = "内置钉钉运行时路径无效";
inline constexpr std::string_view kDwsConfigFolderFailedText = "无法创建钉钉配置目录";
inline constexpr std::string_view kDwsKeychainFolderFailedText = "无法创建钉钉授权目录";
inline constexpr std::string_view kDwsLoginStartFailedText = "无法打开钉钉授权，请检查应用安装是否完整";
inline constexpr std::string_view kDwsLogoutStartFailedText = "无法断开钉钉账号";
inline constexpr std::string_view kDwsLogoutFailedText = "无法断开钉钉账号，请稍后重试";
inline constexpr std::string_view kDwsProfileExpiredText = "选择的钉钉账号已失效，请重新授权";
inline constexpr std::string_view kDwsSwitchStartFailedText = "无法切换钉钉账号";
inline constexpr std::string_view kDwsSwitchFailedText = "无法切换钉钉账号，请重新授权";
inline constexpr std::string_view kDwsSettingsFolderFailedText = "无法创建钉钉连接器目录";
inline constexpr std::string_view kDwsSettingsWriteFailedText = "无法保存钉钉连接器状态";
inline constexpr std::string_view kDwsSkillMissingText = "内置钉钉 Skill 缺失，请重新安装 Orvendale";
inline constexpr std::string_view kDwsSkillStagingFailedText = "无法更新钉钉 Skill";
inline constexpr std::string_view kDwsSkillRemoveFailedText = "无法停用钉钉 Skill";
inline constexpr std::string_view kDwsSkillInstallFailedText = "无法安装钉钉 Skill";
inline constexpr std::string_view kDwsSkillReadFailedText = "无法读取钉钉 Skill";
inline constexpr std::string_view kDwsSkillLinkText = "内置钉钉 Skill 包含不安全链接";

// The shipped skill ({resources}/dws-runtime/skills/dws) and where agent tasks find it ({agent home}/skills/dws).
inline constexpr std::string_view kDwsSkillFolderName = "dws";
inline constexpr std::string_view kDwsSkillStagingFolderName = "dws.orvendale-staging";
// Folder nesting the copy of the shipped skill goes into; deeper is refused as unreadable.
inline constexpr int kMaxDwsSkillDepth = 32;

// What is read of the settings file and of the tool's profile listing (both far smaller in practice).
inline constexpr std::size_t kMaxDingTalkDwsSettingsBytes = 64 * 1024;
inline constexpr std::size_t kMaxDwsOutputBytes = 1024 * 1024;
// How long a waited invocation of the tool may run before its process group is killed.
inline constexpr std::chrono::milliseconds kDwsInvocationTimeLimit{30'000};

// Unbound: enabled false, login_pending false, no profile. Bound: enabled, not pending, a profile stored.
struct DingTalkDwsSettings {
  bool enabled = false;
  bool login_pending = false;
  std::optional<std::string> profile;
  friend bool operator==(DingTalkDwsSettings const&, DingTalkDwsSettings const&) = default;
};

// One profile of the tool, as its listing gives it.
struct DingTalkDwsProfile {
  std::string profile;
  std::optional<std::string> corp_name;
  std::optional<std::string> user_name;
  std::optional<std::string> status;
  bool is_current = false;
  friend bool operator==(DingTalkDwsProfile const&, DingTalkDwsProfile const&) = default;
};
OrderedJson to_json(DingTalkDwsProfile const& profile);

// The reply of the four commands.
struct DingTalkConnectorInfo {
  bool installed = false;
  bool configured = false;
  bool binding = false;
  std::optional<std::string> profile;
  std::optional<std::string> account;
  std::optional<std::string> display_name;
  std::vector<DingTalkDwsProfile> profiles;
};
OrderedJson to_json(DingTalkConnectorInfo const& info);

// Lenient reading: anything but an object with the booleans `enabled` and `loginPending` and a text or null
// (or absent) `profile`, without repeated keys, reads as the unbound default.
DingTalkDwsSettings parse_dingtalk_dws_settings(std::string_view text);
// Pretty JSON, keys `enabled`, `loginPending`, `profile` (null when absent), no line end.
std::string serialize_dingtalk_dws_settings(DingTalkDwsSettings const& settings);

Result<std::filesystem::path> dingtalk_dws_settings_path(AppHandle& app);
DingTalkDwsSettings load_dingtalk_dws_settings(AppHandle& app);
// Failures: the path resolver's text, kDwsSettingsFolderFailedText, kDwsSettingsWriteFailedText.
Status save_dingtalk_dws_settings(AppHandle& app, DingTalkDwsSettings const& settings);

// The tool's whole standard output as one {"profiles": [...]} document, white space around it allowed; every
// entry needs `profile` and `isCurrent`. Any fault fails the whole listing.
Result<std::vector<DingTalkDwsProfile>> parse_dingtalk_dws_profiles(std::string_view output);
// The first profile named `stored` (absent: the empty name), else the first current one.
std::optional<DingTalkDwsProfile> bound_dingtalk_dws_profile(std::vector<DingTalkDwsProfile> const& profiles,
                                                             std::optional<std::string> const& stored);

// {resources}/dws-runtime/dws when it is a file (links followed).
Result<std::filesystem::path> resolve_dws_executable(AppHandle& app);
// DWS_CONFIG_DIR and DWS_KEYCHAIN_DIR ({app data}/dingtalk-dws/config and keychain, created 0700) and PATH
// (the tool's folder before the non-empty entries of `base_path`), in that order.
Result<std::vector<std::pair<std::string, std::string>>> dingtalk_dws_env(AppHandle& app, std::string_view base_path);
// The tool started from argv with `arguments`, in the program's working folder, with the program's
// environment changed by dingtalk_dws_env over the program's own PATH. Standard streams are the caller's.
Result<SpawnOptions> dws_command(AppHandle& app, std::vector<std::string> arguments);

// The waited invocations' time limit: kDwsInvocationTimeLimit unless a test shortened it.
std::chrono::milliseconds dingtalk_dws_time_limit();
void set_dingtalk_dws_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

// Empty on every failure (no tool, a failed start, a non-zero exit, a time-out, output that does not parse).
std::vector<DingTalkDwsProfile> list_dingtalk_dws_profiles(AppHandle& app);
// Never fails; notices a finished login (pending, and now a bound profile) and saves it as bound.
DingTalkConnectorInfo dingtalk_dws_connector_info(AppHandle& app);
// Enabled, a profile stored and the tool present; never starts the tool.
bool dingtalk_dws_connector_active(AppHandle& app);

Result<DingTalkConnectorInfo> start_dingtalk_dws_login(AppHandle& app);
Result<DingTalkConnectorInfo> logout_dingtalk_dws_profile(AppHandle& app);
Result<DingTalkConnectorInfo> switch_dingtalk_dws_profile(AppHandle& app, std::string const& profile);

// Task creation: while the connector is active, the tool's variables over the runtimes' PATH value.
Status dingtalk_dws_task_env(AppHandle& app, LaunchEnvironment& environment, std::string const& path_value);

// Copies the tree `source` into `destination` (created with its parents). A link anywhere in the source
// stops the copy with kDwsSkillLinkText; what was copied so far stays (the next sync removes it).
Status install_dws_skill_files(std::filesystem::path const& source, std::filesystem::path const& destination);
// Task start: while the connector is active, {agent home}/skills/dws is replaced by a fresh copy of the shipped
// skill (through the staging folder and replace_skill_dir); otherwise whatever is there is removed (a link
// itself, never its target). The whole copy is made at every start; nothing of the old one is kept.
Status sync_dingtalk_dws_skill(AppHandle& app, std::filesystem::path const& agent_home);

// Fills the connector's members of the task services.
void fill_dingtalk_dws_task_services(PiTaskServices& services);

}  // namespace orv
