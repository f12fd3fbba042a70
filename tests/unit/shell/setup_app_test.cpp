#include "shell/setup_app.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "support/data_folder_lock.h"

#include "context/app_context.h"
#include "host/headless_app.h"
#include "shell/open_targets.h"
#include "dispatch/startup_gate.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Records every step of the hook, in order, through its slots.
struct Harness {
  testing::TempDir temp;
  fs::path data = temp.path() / "data";
  fs::path logs = temp.path() / "logs";
  std::unique_ptr<HeadlessApp> app;
  AppConfig config = generate_context().config;
  std::vector<std::string> steps;
  std::vector<int> exit_codes;
  MigrationReport codex;
  MigrationReport omp;
  SkillSyncReport skills;
  std::optional<std::string> window_failure;
  bool register_window = true;
  std::vector<std::string> pending_at_window;

  Harness() { use_paths(data, logs); }

  void use_paths(fs::path app_data_dir, fs::path app_log_dir) {
    app = std::make_unique<HeadlessApp>(
        HeadlessApp::Paths{.app_data_dir = std::move(app_data_dir), .app_log_dir = std::move(app_log_dir), .resource_dir = {}});
    app->state().manage(std::make_shared<PendingOpenTargets>());
  }

  SetupOptions options() {
    SetupOptions options;
    options.launch_arguments = {"orvendale", temp.path().string(), "--flag"};
    auto record = [this](std::string step) { steps.push_back(std::move(step)); };
    options.services.manage_credential_vault = [=](AppHandle&, fs::path const& dir) { record("vault " + dir.string()); };
    options.services.manage_goal_store = [=](AppHandle&, fs::path const& dir) { record("goals " + dir.string()); };
    options.services.manage_workspace_registry = [=](AppHandle&) { record("workspaces"); };
    options.services.manage_chat_cancellations = [=](AppHandle&) { record("chat"); };
    options.services.manage_subsystem_hooks = [=](AppHandle&) { record("hooks"); };
    options.services.migrate_codex_sessions = [=, this](AppHandle&) {
      record("codex");
      return codex;
    };
    options.services.migrate_omp_sessions = [=, this](AppHandle&) {
      record("omp");
      return omp;
    };
    options.services.sync_builtin_skills = [=, this](AppHandle&, fs::path const& home) {
      record("skills " + home.string());
      return skills;
    };
    options.reporting.set_startup_log_dir = [=](fs::path const& dir) { record("log dir " + dir.string()); };
    options.reporting.append_startup_log = [=](std::string_view tag, std::string_view message) {
      record("log [" + std::string(tag) + "] " + std::string(message));
    };
    options.reporting.show_message_box = [=](std::string_view title, std::string_view message, bool is_error) {
      record(std::string(is_error ? "error box " : "warning box ") + std::string(title) + ": " + std::string(message));
    };
    options.reporting.report_fatal_startup_error = [=](std::string_view title, std::string_view message) {
      record("fatal " + std::string(title) + ": " + std::string(message));
    };
    options.reporting.mark_main_window_created = [=] { record("marked"); };
    options.reporting.end_process = [this](int code) { exit_codes.push_back(code); };
    options.create_main_window = [=, this](AppHandle& app, AppConfig const&,
                                           MainWindowReports const& reports) -> Result<std::string> {
      record("main window");
      pending_at_window = app.state().try_get<PendingOpenTargets>()->data.lock_ignoring_poison()->queue;
      if (window_failure) {
        return fail(*window_failure);
      }
      if (register_window) {
        (void)app.create_window(WindowOptions{.label = "main"});
      }
      reports.mark_main_window_created();
      return std::string("main");
    };
    return options;
  }

  // As the host runs the hook: on the main thread; then waits for the start-up work it leaves running.
  Status run() {
    Status status = app->on_main_thread([&] { return setup_app(*app, config, options()); });
    if (status) {
      wait_for_startup_work();
    }
    return status;
  }

  bool wait_for_startup_work() {
    auto gate = app->state().try_get<StartupGate>();
    return !gate || gate->wait_open_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }
};

TEST(SetupApp, RunsItsStepsInOrder) {
  Harness harness;
  ::testing::internal::CaptureStderr();
  Status status = harness.run();
  std::string stderr_text = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(status) << status.error();
  fs::path const data = harness.data;
  EXPECT_EQ(harness.steps, (std::vector<std::string>{
                               "log dir " + harness.logs.string(),
                               "vault " + data.string(),
                               "goals " + data.string(),
                               "workspaces",
                               "chat",
                               "hooks",
                               "main window",
                               "marked",
                               "codex",
                               "omp",
                               "skills " + (data / "omp-home").string(),
                           }));
  // The launch folder was queued before the window could pull it.
  EXPECT_EQ(harness.pending_at_window, (std::vector<std::string>{fs::canonical(harness.temp.path()).string()}));
  EXPECT_TRUE(harness.exit_codes.empty());
  // Migrations without anything to report write nothing.
  EXPECT_EQ(stderr_text, "");
}

TEST(SetupApp, WithoutAnApplicationLogFolderTheTemporaryFolderIsUsed) {
  Harness harness;
  harness.use_paths(harness.data, {});
  ASSERT_TRUE(harness.run());
  EXPECT_EQ(harness.steps.front(), "log dir " + fs::temp_directory_path().string());
}

TEST(SetupApp, FatalStepsReportAndEndWithExitCodeOne) {
  struct Case {
    char const* name;
    std::function<void(Harness&)> arrange;
    std::string fatal;
    std::string last_step_before;
  };
  testing::TempDir elsewhere;
  fs::path const held = elsewhere.path() / "data";
  auto const other_process = lock_data_folder(held);
  ASSERT_TRUE(other_process);
  Case const cases[] = {
      {"the data folder is used by another process", [&](Harness& h) { h.use_paths(held, h.logs); },
       "fatal 无法访问应用数据目录: the data folder " + held.string() + " is in use by another process (pid " +
           std::to_string(::getpid()) + ")",
       "log dir"},
      {"no updater settings", [](Harness& h) { h.config.plugins.erase("updater"); },
       "fatal 校验更新配置失败: 正式更新源配置缺失或不唯一", "log dir"},
      {"a second endpoint",
       [](Harness& h) { h.config.plugins["updater"]["endpoints"].push_back("https://mirror.invalid/latest.json"); },
       "fatal 校验更新配置失败: 正式更新源配置缺失或不唯一", "log dir"},
      {"no application data folder",
       [](Harness& h) { h.use_paths({}, h.logs); },
       "fatal 无法访问应用数据目录: the application data folder cannot be resolved", "log dir"},
      {"the window cannot be built", [](Harness& h) { h.window_failure = "创建主窗口失败：broken"; },
       "fatal 创建主窗口失败: 创建主窗口失败：broken", "main window"},
      {"the window is not found by its label", [](Harness& h) { h.register_window = false; },
       "fatal 主窗口未注册: 创建后无法按标签 main 取回主窗口", "marked"},
  };
  for (Case const& c : cases) {
    Harness harness;
    c.arrange(harness);
    Status status = harness.run();
    EXPECT_FALSE(status) << c.name;
    EXPECT_EQ(harness.exit_codes, std::vector<int>{1}) << c.name;
    ASSERT_GE(harness.steps.size(), 2u) << c.name;
    EXPECT_EQ(harness.steps.back(), c.fatal) << c.name;
    EXPECT_TRUE(harness.steps[harness.steps.size() - 2].starts_with(c.last_step_before)) << c.name;
  }
}

TEST(SetupApp, MigrationReportsGoToStandardErrorAndTheStartGoesOn) {
  Harness harness;
  harness.codex = MigrationReport{.migrated = 3, .warnings = {"会话 \"a\" 跳过", "C:\\x\nline"}};
  harness.omp = MigrationReport{.migrated = 0, .warnings = {"one"}};
  ::testing::internal::CaptureStderr();
  Status status = harness.run();
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status);
  EXPECT_EQ(stderr_text,
            "[session-migration] migrated=3, warnings=[\"会话 \\\"a\\\" 跳过\", \"C:\\\\x\\nline\"]\n"
            "[omp-session-migration] migrated=0, warnings=[\"one\"]\n");
}

TEST(SetupApp, MigrationLineEscapesControlCharacters) {
  EXPECT_EQ(migration_report_line("[t] ", MigrationReport{.migrated = 1, .warnings = {"a\tb\rc\x01\x7f", ""}}),
            "[t] migrated=1, warnings=[\"a\\tb\\rc\\u{1}\\u{7f}\", \"\"]\n");
  EXPECT_EQ(migration_report_line("[t] ", MigrationReport{.migrated = 2, .warnings = {}}), "[t] migrated=2, warnings=[]\n");
}

TEST(SetupApp, SkillSyncOutcomes) {
  std::string const box_text =
      "warning box 内置技能未能全部更新: 以下内置技能本次未能更新，相关功能可能不可用：\n\n"
      "无法校验内置技能资源：x\nskill-b 缺少 SKILL.md\n\n"
      "重启 Orvendale 会自动重试。若持续出现，请检查杀毒软件是否拦截应用数据目录。";
  struct Case {
    char const* name;
    SkillSyncReport report;
    std::vector<std::string> after_skills;
  };
  Case const cases[] = {
      {"up to date", {}, {}},
      {"updated without failures", {.failures = {}, .updated = true}, {"log [builtin-skills] 内置技能已更新"}},
      {"updated with failures",
       {.failures = {"无法校验内置技能资源：x", "skill-b 缺少 SKILL.md"}, .updated = true},
       {"log [builtin-skills] 内置技能已更新", "log [builtin-skills] 无法校验内置技能资源：x\nskill-b 缺少 SKILL.md",
        box_text}},
      {"failures without an update pass",
       {.failures = {"无法校验内置技能资源：x", "skill-b 缺少 SKILL.md"}, .updated = false},
       {"log [builtin-skills] 无法校验内置技能资源：x\nskill-b 缺少 SKILL.md", box_text}},
  };
  for (Case const& c : cases) {
    Harness harness;
    harness.skills = c.report;
    ASSERT_TRUE(harness.run()) << c.name;
    auto skills = std::find_if(harness.steps.begin(), harness.steps.end(),
                               [](std::string const& step) { return step.starts_with("skills "); });
    ASSERT_TRUE(skills != harness.steps.end()) << c.name;
    EXPECT_EQ(std::vector<std::string>(skills + 1, harness.steps.end()), c.after_skills) << c.name;
  }
}

TEST(SetupApp, TheStartupWorkRunsAfterTheWindowAndHoldsOtherCommandsUntilItEnds) {
  Harness harness;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SetupOptions options = harness.options();
  auto record_skills = options.services.sync_builtin_skills;
  options.services.sync_builtin_skills = [&, released](AppHandle& app, fs::path const& home) {
    released.wait();
    return record_skills(app, home);
  };
  ASSERT_TRUE(harness.app->on_main_thread([&] { return setup_app(*harness.app, harness.config, options); }));

  auto gate = harness.app->state().try_get<StartupGate>();
  ASSERT_TRUE(gate);
  EXPECT_FALSE(gate->is_open());
  bool ran = false;
  gate->run_when_open([&] { ran = true; });
  EXPECT_FALSE(ran);

  release.set_value();
  ASSERT_TRUE(harness.wait_for_startup_work());
  // open() runs the kept calls before it lets later ones through; a later call proves they have run.
  std::promise<void> through;
  gate->run_when_open([&] { through.set_value(); });
  ASSERT_EQ(through.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(ran);
  EXPECT_EQ(harness.steps.back(), "skills " + (harness.data / "omp-home").string());
}

}  // namespace
}  // namespace orv
