#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;
struct PiTaskServices;

// The GitHub connector: the user's GitHub token, checked once against the GitHub REST API user endpoint and
// kept in the credential vault; the account and the on/off switch in `github-plugin.json`. While it is ready,
// every new task finds the skill `github-workflow` in the agent home and its runtime child gets the token.

inline constexpr std::string_view kGithubPluginSettingsFileName = "github-plugin.json";
inline constexpr std::string_view kGithubWorkflowFolderName = "github-workflow";

inline constexpr std::string_view kGithubTokenInvalidFormatText = "GitHub Token 格式无效";
inline constexpr std::string_view kGithubClientFailedText = "无法初始化 GitHub 连接";
inline constexpr std::string_view kGithubNetworkFailedText = "无法连接 GitHub，请检查网络后重试";
inline constexpr std::string_view kGithubTokenRefusedText = "GitHub Token 无效或没有访问权限";
inline constexpr std::string_view kGithubUnrecognizedUserText = "GitHub 返回了无法识别的账号信息";
inline constexpr std::string_view kGithubUnavailableText = "GitHub 暂时无法验证 Token，请稍后重试";
inline constexpr std::string_view kGithubConnectFirstText = "请先连接 GitHub 账号";
inline constexpr std::string_view kGithubSettingsFolderFailedText = "无法创建插件配置目录";
inline constexpr std::string_view kGithubSettingsWriteFailedText = "无法保存插件配置";
inline constexpr std::string_view kGithubWorkflowFolderFailedText = "无法创建 GitHub 工作流目录";
inline constexpr std::string_view kGithubWorkflowWriteFailedText = "无法安装 GitHub 工作流";
inline constexpr std::string_view kGithubWorkflowRemoveFailedText = "无法停用 GitHub 工作流";

inline constexpr std::size_t kMinGithubTokenBytes = 20;
inline constexpr std::size_t kMaxGithubTokenBytes = 512;
inline constexpr std::size_t kMaxGithubPluginSettingsBytes = 64 * 1024;
// The user endpoint's answer is a few kilobytes.
inline constexpr std::size_t kMaxGithubUserAnswerBytes = 1024 * 1024;
// The whole token check, head and body.
inline constexpr std::chrono::milliseconds kGithubRequestTimeLimit{15'000};

struct GithubPluginSettings {
  bool enabled = false;
  std::optional<std::string> account;
  std::optional<std::string> display_name;
  friend bool operator==(GithubPluginSettings const&, GithubPluginSettings const&) = default;
};

// What is read of the user endpoint's answer.
struct GithubUser {
  std::string login;
  std::optional<std::string> name;
  friend bool operator==(GithubUser const&, GithubUser const&) = default;
};

// The reply of the four commands.
struct GithubConnectorInfo {
  bool configured = false;  // the vault gives a token
  bool enabled = false;     // a token and the stored switch on
  std::optional<std::string> account;
  std::optional<std::string> display_name;
};
OrderedJson to_json(GithubConnectorInfo const& info);

// Lenient reading: anything but an object with a boolean `enabled` and texts or nulls (or nothing) for
// `account` and `displayName`, without repeated keys, reads as the defaults.
GithubPluginSettings parse_github_plugin_settings(std::string_view text);
// Pretty JSON, keys `enabled`, `account`, `displayName` (null when absent), no line end.
std::string serialize_github_plugin_settings(GithubPluginSettings const& settings);

Result<std::filesystem::path> github_plugin_settings_path(AppHandle& app);
GithubPluginSettings load_github_plugin_settings(AppHandle& app);
// Failures: the path resolver's text, kGithubSettingsFolderFailedText, kGithubSettingsWriteFailedText.
Status save_github_plugin_settings(AppHandle& app, GithubPluginSettings const& settings);

// An object with a text `login` and a text, null or absent `name`.
Result<GithubUser> parse_github_user(std::string_view body);

// The token with Unicode white space trimmed from both ends, when it then has 20 to 512 bytes and no white
// space inside.
std::optional<std::string> checked_github_token(std::string_view token);

// The user endpoint: a build setting unless a test replaced it. Only https is used, or http on loopback
// (the dev stand-in): anything else would carry the token in clear.
std::string github_user_endpoint();
void set_github_user_endpoint_for_testing(std::optional<std::string> endpoint);
bool is_allowed_github_endpoint(std::string_view endpoint);
std::chrono::milliseconds github_request_time_limit();
void set_github_request_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

Result<GithubConnectorInfo> connect_github_plugin(AppHandle& app, std::string_view token);
Result<GithubConnectorInfo> disconnect_github_plugin(AppHandle& app);
Result<GithubConnectorInfo> set_github_plugin_enabled(AppHandle& app, bool enabled);
GithubConnectorInfo github_plugin_connector_info(AppHandle& app);
bool github_plugin_ready(AppHandle& app);
// The stored token; nothing when the vault gives none or fails.
std::optional<std::string> read_github_token(AppHandle& app);

// The fixed SKILL.md of `skills/github-workflow` (ASCII, 31 lines, each ended by CR LF).
std::string_view github_workflow_skill_text();
// Ready: writes the skill into {agent home}/skills/github-workflow (a link or a file in the folder's place is
// removed, never followed). Not ready: removes that folder (a link in its place is removed as a link).
Status sync_github_workflow_skill(AppHandle& app, std::filesystem::path const& agent_home);

// Fills the connector's members of the task services.
void fill_github_plugin_task_services(PiTaskServices& services);

}  // namespace orv
