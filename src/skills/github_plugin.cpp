/*
 * Connects a GitHub account by an access token: the token is checked for form, tried against the
 * user endpoint and put in the credential vault, while a settings file keeps only the enabled flag
 * and the names to show. The connector is ready when the flag is set and the vault yields a token;
 * the status reply, the task services and the skill sync all judge by these two. Connect,
 * disconnect and enable change one or both stores and then answer by reading them again. The sync
 * writes the built-in workflow skill into the agent's home, or removes it, accordingly.
 */
#include "skills/github_plugin.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/stat.h>

#include "accounts/local_vault.h"
#include "agent_runtime/pi_task_services.h"
#include "build_settings.h"
#include "command/command_call.h"
#include "host/app_handle.h"
#include "skills/commands.gen.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/url.h"
#include "workspace/staged_write.h"

namespace orv {
namespace {

// Guards the endpoint text below; unlike the time limit, a string cannot be replaced atomically.
std::mutex g_endpoint_mutex;
std::optional<std::string> g_endpoint_for_testing;
std::atomic<std::int64_t> g_github_time_limit_ms{0};  // 0: the default

// One element for each line of the skill file. Neighbouring literals without a comma between them
// form one long line, so a lost comma would silently merge two lines.
constexpr std::string_view kSkillLines[] = {
    "---",
    "name: github-workflow",
    "description: Work with GitHub repositories, issues, pull requests, reviews, and Actions through the official "
    "GitHub MCP tools. Use when a task needs remote GitHub state or an explicitly authorized GitHub change.",
    "---",
    "",
    "# GitHub workflow",
    "",
    "Use the GitHub MCP tools only for information and repositories that the user has placed in scope.",
    "",
    "## Operating rules",
    "",
    "1. Read the repository, issue, pull request, review and workflow state before you propose a change.",
    "2. Prefer read-only operations while you diagnose a problem or summarise state.",
    "3. Before you create or change an issue, pull request, comment, review, label, branch or repository file, "
    "say exactly which change you will make and follow the active approval policy.",
    "4. Never print, copy, log or place GitHub credentials in commands, files, messages or tool arguments.",
    "5. Name repositories explicitly as owner/repository; when the workspace is ambiguous, do not guess another "
    "remote.",
    "6. After a change, fetch the changed object again and report its canonical address or identifier.",
    "7. Do not merge, delete, close, force-push, change repository permissions or publish releases unless the "
    "user explicitly asks for that action.",
    "",
    "## Pull request review",
    "",
    "- Inspect the metadata, the checks, the changed files and the existing review threads.",
    "- Keep confirmed defects apart from questions and optional suggestions.",
    "- Anchor inline feedback to the narrowest relevant file and line.",
    "- Never approve or request changes on the user's behalf without explicit authorisation.",
    "",
    "## Actions diagnosis",
    "",
    "- Inspect the failing workflow run and its job logs.",
    "- Find the first actionable failure instead of repeating the errors that follow from it.",
    "- Change code only in the active workspace and run the closest local validation before you propose a push "
    "or pull request.",
};

// Built on first use and kept until the program ends, which is what lets
// github_workflow_skill_text hand out a view of it. C++ makes the initialisation of a local static
// thread-safe. Each line, the last included, ends in CR LF.
std::string const& skill_text() {
  static std::string const text = [] {
    std::string joined;
    for (auto const line : kSkillLines) {
      joined += line;
      joined += "\r\n";
    }
    return joined;
  }();
  return text;
}

Result<std::shared_ptr<LocalCredentialVault>> vault_of(AppHandle& app) { return managed_vault(app); }

// Says only that a token is stored. GitHub is not asked, so a token revoked there still counts.
bool has_token(AppHandle& app) { return read_github_token(app).has_value(); }

// What lstat says is at `path`: nothing, a real folder, or something else (a link, a file, ...).
enum class PluginEntryKind { Missing, Folder, Other, Unknown };
// lstat does not follow links, so a link to a folder is Other, not Folder. Unknown covers failures
// such as a denied permission, where something may well be there and Missing would be wrong.
PluginEntryKind entry_kind(fs::path const& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? PluginEntryKind::Missing : PluginEntryKind::Unknown;
  return S_ISDIR(info.st_mode) ? PluginEntryKind::Folder : PluginEntryKind::Other;
}

bool is_loopback_host(Url const& url) {
  auto const& host = url.host();
  if (host == "localhost" || host == "[::1]") return true;
  // The host kind matters: a DNS name may also begin with "127." and lead anywhere. The whole 127
  // block counts as loopback, not just its first address.
  return url.host_kind() == HostKind::Ipv4 && host.starts_with("127.");
}

}  // namespace

OrderedJson to_json(GithubConnectorInfo const& info) {
  OrderedJson record = OrderedJson::object();
  record["id"] = "github-official";
  record["name"] = "GitHub";
  record["description"] = "仓库、Issue、Pull Request、代码审查与 Actions";
  record["repository"] = build_settings::kGithubMcpRepositoryUrl;
  record["installed"] = true;
  record["configured"] = info.configured;
  record["enabled"] = info.enabled;
  record["account"] = optional_text(info.account);
  record["displayName"] = optional_text(info.display_name);
  return record;
}

// A wrong type in any of the three keys discards all of them. {"enabled": true, "account": 7}
// reads as disabled with no names, not as enabled.
GithubPluginSettings parse_github_plugin_settings(std::string_view text) {
  auto const parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  auto const enabled = parsed->find("enabled");
  if (enabled == parsed->end() || !enabled->is_boolean()) return {};
  GithubPluginSettings settings;
  if (!read_optional_text(*parsed, "account", settings.account) ||
      !read_optional_text(*parsed, "displayName", settings.display_name)) {
    return {};
  }
  settings.enabled = enabled->get<bool>();
  return settings;
}

std::string serialize_github_plugin_settings(GithubPluginSettings const& settings) {
  OrderedJson record = OrderedJson::object();
  record["enabled"] = settings.enabled;
  record["account"] = optional_text(settings.account);
  record["displayName"] = optional_text(settings.display_name);
  return to_pretty_json(record);
}

Result<fs::path> github_plugin_settings_path(AppHandle& app) {
  auto const app_data = app.app_data_dir();
  // An empty folder would turn the result into a relative path in the working folder.
  if (app_data.empty()) return fail(std::string(kUnknownPathText));
  return app_data / kGithubPluginSettingsFileName;
}

// An unresolved path, an unreadable file and unusable content all read as disabled without names,
// so callers have no error to handle.
GithubPluginSettings load_github_plugin_settings(AppHandle& app) {
  auto const path = github_plugin_settings_path(app);
  if (!path) return {};
  auto const text = read_file_capped(*path, kMaxGithubPluginSettingsBytes);
  if (!text) return {};
  return parse_github_plugin_settings(*text);
}

// Only the flag and the two names reach this file; the token goes to the vault in
// connect_github_plugin. The staged write keeps a crash halfway from leaving a broken file, which
// would read as disabled.
Status save_github_plugin_settings(AppHandle& app, GithubPluginSettings const& settings) {
  auto const path = ORV_TRY(github_plugin_settings_path(app));
  if (!create_directories_with_mode(path.parent_path(), 0755)) {
    return fail(std::string(kGithubSettingsFolderFailedText));
  }
  if (!write_file_staged(path, serialize_github_plugin_settings(settings))) {
    return fail(std::string(kGithubSettingsWriteFailedText));
  }
  return ok();
}

// `login` is required because it becomes the account name. `name` may be null, as GitHub sends it
// for a user who has set none; further keys are ignored.
Result<GithubUser> parse_github_user(std::string_view body) {
  auto const parsed = ORV_TRY(parse_json(body));
  if (!parsed.is_object()) return fail("the answer is not an object");
  auto const login = parsed.find("login");
  if (login == parsed.end() || !login->is_string()) return fail("the answer has no `login` text");
  GithubUser user;
  user.login = login->get<std::string>();
  if (!read_optional_text(parsed, "name", user.name)) return fail("`name` is not a text");
  return user;
}

// White space around the token, such as a pasted line end, is forgiven, while white space inside
// it is refused. This also keeps a line break out of the Authorization header. The size limits
// count bytes after trimming.
std::optional<std::string> checked_github_token(std::string_view token) {
  auto const trimmed = trim_unicode_whitespace(token);
  if (trimmed.size() < kMinGithubTokenBytes || trimmed.size() > kMaxGithubTokenBytes) return std::nullopt;
  // Has to come before the loop, which decodes on the assumption of well-formed text.
  if (!is_valid_utf8(trimmed)) return std::nullopt;
  // The loop header has no step because decode_utf8_at moves `offset` past the character it reads:
  // a three-byte character at 0 leaves it at 3.
  for (std::size_t offset = 0; offset < trimmed.size();) {
    if (is_unicode_whitespace(decode_utf8_at(trimmed, offset))) return std::nullopt;
  }
  return std::string(trimmed);
}

// Returns a copy made under the lock, so a later change of the override cannot affect a request
// being prepared.
std::string github_user_endpoint() {
  std::lock_guard lock(g_endpoint_mutex);
  return g_endpoint_for_testing.value_or(build_settings::kGithubUserEndpoint);
}

void set_github_user_endpoint_for_testing(std::optional<std::string> endpoint) {
  std::lock_guard lock(g_endpoint_mutex);
  g_endpoint_for_testing = std::move(endpoint);
}

// The token is sent to this address, so plain http is accepted for loopback hosts only: http to
// localhost passes, http to any other name fails. An address with a user name or password in it is
// refused for either scheme.
bool is_allowed_github_endpoint(std::string_view endpoint) {
  auto const url = Url::parse(endpoint);
  if (!url || !url->username().empty() || !url->password().empty()) return false;
  if (url->scheme() == "https") return !url->host().empty();
  return url->scheme() == "http" && is_loopback_host(*url);
}

// Zero or less means no override, so clearing it by storing 0 brings the default back.
std::chrono::milliseconds github_request_time_limit() {
  auto const shortened = g_github_time_limit_ms.load();
  return shortened > 0 ? std::chrono::milliseconds(shortened) : kGithubRequestTimeLimit;
}

void set_github_request_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
  g_github_time_limit_ms.store(limit ? limit->count() : 0);
}

// Nothing is stored until GitHub has answered with a recognisable user, so a mistyped or refused
// token leaves an existing connection as it was.
Result<GithubConnectorInfo> connect_github_plugin(AppHandle& app, std::string_view token_argument) {
  auto const token = checked_github_token(token_argument);
  if (!token) return fail(std::string(kGithubTokenInvalidFormatText));

  auto const endpoint = github_user_endpoint();
  // Applies to the test override as well, and comes before the request that carries the token is
  // built.
  if (!is_allowed_github_endpoint(endpoint)) return fail(std::string(kGithubClientFailedText));
  // Read once, so the two limits below agree even if the override changes in between.
  auto const limit = github_request_time_limit();
  auto client = HttpClient::build(HttpClientOptions{
      .time_limit = limit, .answer_time_limit = limit, .max_answer_bytes = kMaxGithubUserAnswerBytes});
  if (!client) return fail(std::string(kGithubClientFailedText));

  auto request = HttpRequest::get(endpoint);
  request.header("Accept", "application/vnd.github+json")
      .header("User-Agent", "quorl-desktop")
      .header("X-GitHub-Api-Version", "2022-11-28")
      .header("Authorization", "Bearer " + *token);
  // Transport texts are not passed on: only the fixed texts below leave this function.
  auto const answer = client->send(std::move(request));
  if (!answer) return fail(std::string(kGithubNetworkFailedText));
  // These two statuses are put down to the token. The next check puts everything else outside 200
  // to 299, such as 404 or 500, down to the service.
  if (answer->status == 401 || answer->status == 403) return fail(std::string(kGithubTokenRefusedText));
  if (answer->status < 200 || answer->status > 299) return fail(std::string(kGithubUnavailableText));
  auto const user = parse_github_user(answer->body);
  if (!user) return fail(std::string(kGithubUnrecognizedUserText));

  auto const vault = ORV_TRY(vault_of(app));
  // The token goes in before the settings, so the flag is not switched on for a token that could
  // not be stored.
  ORV_TRY(vault_save_github_token(*vault, *token));
  auto const saved = save_github_plugin_settings(
      app, GithubPluginSettings{.enabled = true, .account = user->login, .display_name = user->name});
  // Tries to take the token out again, so that a connect reported as failed does not leave it
  // behind. The outcome of the clearing is ignored because the save error is the one the user
  // needs.
  if (!saved) {
    (void)vault_clear_github_token(*vault);
    return fail(saved.error());
  }
  return github_plugin_connector_info(app);
}

// The token goes first: if saving the settings then fails, the connector already counts as not
// ready, since readiness needs both. Only local state changes; the token is not revoked at GitHub.
Result<GithubConnectorInfo> disconnect_github_plugin(AppHandle& app) {
  auto const vault = ORV_TRY(vault_of(app));
  ORV_TRY(vault_clear_github_token(*vault));
  ORV_TRY(save_github_plugin_settings(app, GithubPluginSettings{}));
  return github_plugin_connector_info(app);
}

// Switching on needs a stored token, switching off does not. Starting from the loaded settings
// keeps the account and display name, so they survive being switched off and on.
Result<GithubConnectorInfo> set_github_plugin_enabled(AppHandle& app, bool enabled) {
  auto settings = load_github_plugin_settings(app);
  if (enabled && !has_token(app)) return fail(std::string(kGithubConnectFirstText));
  settings.enabled = enabled;
  ORV_TRY(save_github_plugin_settings(app, settings));
  return github_plugin_connector_info(app);
}

GithubConnectorInfo github_plugin_connector_info(AppHandle& app) {
  auto const settings = load_github_plugin_settings(app);
  bool const configured = has_token(app);
  return GithubConnectorInfo{.configured = configured,
                             .enabled = configured && settings.enabled,
                             .account = settings.account,
                             .display_name = settings.display_name};
}

// The same rule as `enabled` in the connector info. The vault is not consulted when the flag is
// off.
bool github_plugin_ready(AppHandle& app) { return load_github_plugin_settings(app).enabled && has_token(app); }

// A vault that cannot be had and a vault that yields no token look the same here, and callers
// treat both as not connected.
std::optional<std::string> read_github_token(AppHandle& app) {
  auto const vault = vault_of(app);
  if (!vault) return std::nullopt;
  auto token = vault_github_token(**vault);
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::string_view github_workflow_skill_text() { return skill_text(); }

Status sync_github_workflow_skill(AppHandle& app, fs::path const& agent_home) {
  auto const folder = agent_home / "skills" / kGithubWorkflowFolderName;
  auto const kind = entry_kind(folder);
  std::error_code error;
  if (!github_plugin_ready(app)) {
    // Unknown is not taken for Missing: the removal is attempted, and its error is reported
    // instead of a stale skill being left silently.
    if (kind == PluginEntryKind::Missing) return ok();
    // remove_all takes a link in the folder's place away as a link and never follows links inside.
    fs::remove_all(folder, error);
    if (error) return fail(std::string(kGithubWorkflowRemoveFailedText));
    return ok();
  }
  // Whatever stands in the folder's place that is not a real folder (a link could point outside the skills
  // folder) is removed as such, and a real folder made.
  if (kind == PluginEntryKind::Other) {
    // remove deletes a link itself and leaves its target alone.
    fs::remove(folder, error);
    if (error) return fail(std::string(kGithubWorkflowFolderFailedText));
  }
  if (kind != PluginEntryKind::Folder && !create_directories_with_mode(folder, 0755)) {
    return fail(std::string(kGithubWorkflowFolderFailedText));
  }
  // Looked at again because the first answer may have been Unknown, and creating folders also
  // succeeds when a link to a folder is already there. Writing on would then put the file outside
  // the skills folder.
  if (entry_kind(folder) != PluginEntryKind::Folder) return fail(std::string(kGithubWorkflowFolderFailedText));
  // The staged write puts a new file in place by rename; anything but a regular file under the name (a link
  // would lead the backup copy outside) goes first.
  auto const manifest = folder / "SKILL.md";
  struct stat info{};
  // A failed lstat normally means there is no file yet, and the write below creates it. A folder
  // under this name is removed with its contents.
  if (::lstat(manifest.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    fs::remove_all(manifest, error);
    if (error) return fail(std::string(kGithubWorkflowWriteFailedText));
  }
  // Written at every sync, so changes made to the installed file by hand do not last.
  if (!write_file_staged(manifest, skill_text())) return fail(std::string(kGithubWorkflowWriteFailedText));
  return ok();
}

Result<OrderedJson> github_plugin_get_command(CommandCall& call, GithubPluginGetArgs&) {
  return to_json(github_plugin_connector_info(call.app()));
}

// The reply is built from the connector info, which has no key for the token.
Result<OrderedJson> github_plugin_connect_command(CommandCall& call, GithubPluginConnectArgs& args) {
  return record_reply(connect_github_plugin(call.app(), args.token));
}

Result<OrderedJson> github_plugin_disconnect_command(CommandCall& call, GithubPluginDisconnectArgs&) {
  return record_reply(disconnect_github_plugin(call.app()));
}

Result<OrderedJson> github_plugin_set_enabled_command(CommandCall& call, GithubPluginSetEnabledArgs& args) {
  return record_reply(set_github_plugin_enabled(call.app(), args.enabled));
}

// Assigns three members only. Task code reads the token through the last one at the time of use,
// so a disconnect takes effect at the next read.
void fill_github_plugin_task_services(PiTaskServices& services) {
  services.sync_github_workflow_skill = sync_github_workflow_skill;
  services.github_plugin_ready = github_plugin_ready;
  services.read_github_token = read_github_token;
}

}  // namespace orv
