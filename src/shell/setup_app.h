#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_session.h"
#include "accounts/local_vault.h"
#include "chat/chat_cancellations.h"
#include "host/app_config.h"
#include "host/app_handle.h"
#include "host/message_box.h"
#include "sessions/codex_import.h"
#include "sessions/omp_session_migration.h"
#include "skills/builtin_skills.h"
#include "shell/data_folder.h"
#include "shell/fatal_errors.h"
#include "shell/main_window.h"
#include "shell/main_window_flag.h"
#include "shell/managed_states.h"
#include "shell/startup_log.h"
#include "support/result.h"
#include "workspace/goals.h"
#include "workspace/pi_workspace.h"

namespace orv {

inline constexpr std::string_view kUpdateCheckFailedTitle = "校验更新配置失败";
inline constexpr std::string_view kAppDataDirFailedTitle = "无法访问应用数据目录";
inline constexpr std::string_view kMainWindowFailedTitle = "创建主窗口失败";
inline constexpr std::string_view kMainWindowMissingTitle = "主窗口未注册";
inline constexpr std::string_view kBuiltinSkillsLogTag = "builtin-skills";
inline constexpr std::string_view kBuiltinSkillsWarningTitle = "内置技能未能全部更新";

// What one session migration did.
struct MigrationReport {
  std::uint64_t migrated = 0;
  std::vector<std::string> warnings;
};

// What the built-in skill sync did: `updated` when an update pass was made, even one with failures.
struct SkillSyncReport {
  std::vector<std::string> failures;  // finished messages
  bool updated = false;
};

// What the setup hook asks of the subsystems that own the late states, the session migrations and the
// built-in skills. A slot whose subsystem is not part of the program yet holds a stand-in that places nothing
// and reports nothing; the owning subsystem puts its own in.
struct SetupServices {
  // Takes the application data folder for this process and tidies it (take_data_folder); a failure ends
  // the start with the folder's fatal message.
  std::function<Status(AppHandle&, std::filesystem::path const& app_data_dir)> take_data_folder =
      [](AppHandle& app, std::filesystem::path const& app_data_dir) { return orv::take_data_folder(app, app_data_dir); };
  // LocalCredentialVault in `local-credentials` of the application data folder.
  std::function<void(AppHandle&, std::filesystem::path const& app_data_dir)> manage_credential_vault =
      [](AppHandle& app, std::filesystem::path const&) {
        orv::manage_credential_vault(app);
        orv::manage_account_session(app);
      };
  // GoalStore loaded from `goal-state.json` of the application data folder.
  std::function<void(AppHandle&, std::filesystem::path const& app_data_dir)> manage_goal_store =
      [](AppHandle& app, std::filesystem::path const& app_data_dir) { orv::manage_goal_store(app, app_data_dir); };
  std::function<void(AppHandle&)> manage_workspace_registry = [](AppHandle& app) {
    app.state().manage(std::make_shared<PiWorkspaceRegistry>());
  };
  std::function<void(AppHandle&)> manage_chat_cancellations = [](AppHandle& app) {
    app.state().manage(std::make_shared<ChatCancellations>());
  };
  // The subsystems' hooks on earlier states (manage_subsystem_hooks): without them chat_cancel would not stop
  // an image generation, a deleted session would keep its images and the image history no session files.
  std::function<void(AppHandle&)> manage_subsystem_hooks = [](AppHandle& app) { orv::manage_subsystem_hooks(app); };
  std::function<MigrationReport(AppHandle&)> migrate_codex_sessions = [](AppHandle& app) {
    auto report = orv::migrate_codex_sessions(app);
    return MigrationReport{.migrated = report.migrated, .warnings = std::move(report.warnings)};
  };
  std::function<MigrationReport(AppHandle&)> migrate_omp_sessions = [](AppHandle& app) {
    auto report = orv::migrate_omp_sessions(app);
    return MigrationReport{.migrated = report.migrated, .warnings = std::move(report.warnings)};
  };
  std::function<SkillSyncReport(AppHandle&, std::filesystem::path const& agent_home)> sync_builtin_skills =
      [](AppHandle& app, std::filesystem::path const& agent_home) {
        auto report = orv::sync_builtin_skills(app, agent_home);
        return SkillSyncReport{.failures = std::move(report.failures), .updated = report.updated};
      };
};

// The start-up diagnostics the hook reports through: the program's own by default; tests record instead.
// An empty slot does nothing.
struct StartupReporting {
  std::function<void(std::filesystem::path const& folder)> set_startup_log_dir = [](std::filesystem::path const& folder) {
    orv::set_startup_log_dir(folder);
  };
  std::function<void(std::string_view tag, std::string_view message)> append_startup_log =
      [](std::string_view tag, std::string_view message) { orv::append_startup_log(tag, message); };
  std::function<void(std::string_view title, std::string_view message, bool is_error)> show_message_box =
      [](std::string_view title, std::string_view message, bool is_error) {
        orv::show_message_box(title, message, is_error);
      };
  std::function<void(std::string_view title, std::string_view message)> report_fatal_startup_error =
      [](std::string_view title, std::string_view message) { orv::report_fatal_startup_error(title, message); };
  std::function<void()> mark_main_window_created = [] { orv::mark_main_window_created(); };
  // Ends the process after a fatal report. Empty: flushes and exits.
  std::function<void(int exit_code)> end_process;
};

struct SetupOptions {
  std::vector<std::string> launch_arguments;  // the process's own, the program path first
  SetupServices services;
  StartupReporting reporting;
  // Empty: the real main window.
  std::function<Result<std::string>(AppHandle&, AppConfig const&, MainWindowReports const&)> create_main_window;
};

// The setup hook: fixes the start-up log folder, checks the update source, places the late states, queues the
// launch arguments and opens the main window; then the session migrations and the built-in skill sync run on
// a thread of their own while the page loads, behind a StartupGate (shell/startup_gate.h) that holds the
// commands reading sessions or skills until they end. A fatal step is reported and ends the process with exit
// code 1 inside the hook; it answers a failure only when `end_process` returns (tests).
Status setup_app(AppHandle& app, AppConfig const& config, SetupOptions const& options);

// "[session-migration] migrated=3, warnings=[\"a\", \"b\"]\n"; each warning quoted, with quotes, backslashes
// and control characters escaped.
std::string migration_report_line(std::string_view tag, MigrationReport const& report);

}  // namespace orv
