#include "shell/setup_app.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "shell/open_targets.h"
#include "dispatch/startup_gate.h"
#include "shell/update_source.h"
#include "support/heap.h"
#include "support/serial_queue.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kCodexMigrationTag = "[session-migration] ";
constexpr std::string_view kOmpMigrationTag = "[omp-session-migration] ";

// The report channels; an empty slot does nothing.
struct Reporter {
  StartupReporting const& slots;

  void set_log_dir(fs::path const& folder) const {
    if (slots.set_startup_log_dir) {
      slots.set_startup_log_dir(folder);
    }
  }
  void log(std::string_view tag, std::string_view message) const {
    if (slots.append_startup_log) {
      slots.append_startup_log(tag, message);
    }
  }
  void box(std::string_view title, std::string_view message, bool is_error) const {
    if (slots.show_message_box) {
      slots.show_message_box(title, message, is_error);
    }
  }
  // Reports and ends the process; the failure comes back only when the end slot returns.
  Status fatal(std::string_view title, std::string_view message) const {
    if (slots.report_fatal_startup_error) {
      slots.report_fatal_startup_error(title, message);
    }
    if (slots.end_process) {
      slots.end_process(1);
    } else {
      std::fflush(nullptr);
      std::exit(1);
    }
    return fail(fmt::format("{}: {}", title, message));
  }
};

void report_migration(std::string_view tag, MigrationReport const& report) {
  if (report.migrated == 0 && report.warnings.empty()) {
    return;
  }
  std::string line = migration_report_line(tag, report);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void sync_skills(AppHandle& app, fs::path const& app_data_dir, SetupServices const& services, Reporter const& reporter) {
  SkillSyncReport report = services.sync_builtin_skills(app, app_data_dir / kAgentHomeFolderName);
  if (report.updated) {
    reporter.log(kBuiltinSkillsLogTag, "内置技能已更新");
  }
  if (report.failures.empty()) {
    return;
  }
  std::string joined;
  for (std::string const& failure : report.failures) {
    if (!joined.empty()) {
      joined += '\n';
    }
    joined += failure;
  }
  reporter.log(kBuiltinSkillsLogTag, joined);
  reporter.box(kBuiltinSkillsWarningTitle,
               fmt::format("以下内置技能本次未能更新，相关功能可能不可用：\n\n{}\n\n重启 Orvendale "
                           "会自动重试。若持续出现，请检查杀毒软件是否拦截应用数据目录。",
                           joined),
               false);
}

void append_debug_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string migration_report_line(std::string_view tag, MigrationReport const& report) {
  std::string warnings = "[";
  for (std::size_t i = 0; i < report.warnings.size(); ++i) {
    if (i > 0) {
      warnings += ", ";
    }
    append_debug_escaped(warnings, report.warnings[i]);
  }
  warnings += ']';
  return fmt::format("{}migrated={}, warnings={}\n", tag, report.migrated, warnings);
}

Status setup_app(AppHandle& app, AppConfig const& config, SetupOptions const& options) {
  assert_on_main_thread();
  Reporter const reporter{options.reporting};
  SetupServices const& services = options.services;

  // 1. The start-up log folder, so that every later entry lands beside the application's logs.
  fs::path log_dir = app.app_log_dir();
  if (log_dir.empty()) {
    std::error_code error;
    log_dir = fs::temp_directory_path(error);
  }
  reporter.set_log_dir(log_dir);

  // 2. Only the official update feed.
  if (Status verified = verify_updater_endpoint(config); !verified) {
    return reporter.fatal(kUpdateCheckFailedTitle, verified.error());
  }

  // 3. The application data folder; only its lock file is made here.
  fs::path app_data_dir = app.app_data_dir();
  if (app_data_dir.empty()) {
    return reporter.fatal(kAppDataDirFailedTitle, "the application data folder cannot be resolved");
  }

  // One process per data folder: a second one would rotate and revoke this one's login.
  if (Status taken = services.take_data_folder(app, app_data_dir); !taken) {
    return reporter.fatal(kAppDataDirFailedTitle, taken.error());
  }

  // 4-7. The late states, before any window can send a command.
  services.manage_credential_vault(app, app_data_dir);
  services.manage_goal_store(app, app_data_dir);
  services.manage_workspace_registry(app);
  services.manage_chat_cancellations(app);
  services.manage_subsystem_hooks(app);

  // 8. The program's own launch arguments wait for the interface's first pull.
  if (auto pending = app.state().try_get<PendingOpenTargets>()) {
    queue_launch_open_targets(*pending, options.launch_arguments);
  }

  // 9. Commands that read sessions or skills wait for the start-up work (step 12) from here on.
  auto gate = std::make_shared<StartupGate>();
  app.state().manage(gate);

  // 10. The main window: its page loads while the start-up work runs.
  MainWindowReports window_reports{
      .append_startup_log = [&reporter](std::string_view tag, std::string_view message) { reporter.log(tag, message); },
      .show_message_box = [&reporter](std::string_view title, std::string_view message,
                                      bool is_error) { reporter.box(title, message, is_error); },
      .mark_main_window_created = options.reporting.mark_main_window_created,
      .download_url = {}};
  auto created = options.create_main_window ? options.create_main_window(app, config, window_reports)
                                            : create_main_window(app, config, window_reports);
  if (!created) {
    return reporter.fatal(kMainWindowFailedTitle, created.error());
  }

  // 11. The window must be found again by its label.
  if (!app.has_window(kMainLabel)) {
    return reporter.fatal(kMainWindowMissingTitle, fmt::format("创建后无法按标签 {} 取回主窗口", kMainLabel));
  }

  // 12. The start-up work, beside the page's load: sessions of older tools (their reports never stop the
  // start), then the built-in skills (failures are shown, and the start goes on with the skills as they are).
  // The slots and the reporter's channels are copied: the work outlives this call.
  auto work = [&app, gate, services, slots = options.reporting, app_data_dir] {
    Reporter const late_reporter{slots};
    report_migration(kCodexMigrationTag, services.migrate_codex_sessions(app));
    report_migration(kOmpMigrationTag, services.migrate_omp_sessions(app));
    sync_skills(app, app_data_dir, services, late_reporter);
    gate->open();
    // The migrations and the sync parse and copy whole files; what they freed goes back to the system.
    release_free_heap_memory();
  };
  try {
    start_detached_thread("startup-work", work);
  } catch (std::system_error const&) {
    // No thread to spare: the work runs here, before the loop starts.
    work();
    return ok();
  }
  try {
    // Commands wait no longer than the deadline, however long the work takes.
    start_detached_thread("startup-gate", [gate] {
      if (!gate->wait_open_until(std::chrono::steady_clock::now() + kStartupWorkDeadline)) {
        gate->open();
      }
    });
  } catch (std::system_error const&) {
    // Without the deadline's thread the gate opens when the work ends; the work must not run a second time.
  }
  return ok();
}

}  // namespace orv
