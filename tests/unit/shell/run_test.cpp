/*
 * Runs the application's start routine against a fake host and checks the order of its steps, its
 * exit codes, its failure reports and the hand-over to a running instance. The routine gets a
 * FakeBuilder from the options and describes the application on it; build returns a FakeApp, whose
 * run calls the setup hook, sends Ready, runs a scripted loop and sends Exit. Both write into one
 * Journal held by reference, which must outlive the run. run_application returns its code and is
 * called directly, while run ends the process and is therefore tested in child processes.
 */
#include "shell/run.h"

#include <atomic>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>
#include <typeindex>
#include <unistd.h>

#include "accounts/session_credentials.h"
#include "agent_runtime/browser_control.h"
#include "agent_runtime/pi_runtime_state.h"
#include "context/app_context.h"
#include "images/image_generation_state.h"
#include "media/transcription_cancellations.h"
#include "media/video_source_state.h"
#include "shell/open_targets.h"
#include "skills/generated_skill_install_state.h"
#include "skills/marketplace_download_state.h"
#include "workspace/durable_workspace_state.h"

namespace orv {
namespace {

// What the fake host saw, in order.
struct Journal {
  std::vector<std::string> steps;
  std::vector<std::string> plugins;
  std::vector<std::type_index> states;
};

// The application is its own handle, so the setup hook and the event callback receive this same
// object. Apart from the state registry, run_on_main_thread and the journal entry in
// create_window, the handle's methods do nothing or give fixed answers.
class FakeApp : public Application, public AppHandle {
 public:
  FakeApp(Journal& journal, SetupHook setup, std::function<int()> loop)
      : journal_(journal), setup_(std::move(setup)), loop_(std::move(loop)) {}

  AppHandle& handle() override { return *this; }
  int run(RunEventCallback callback) override {
    // The configuration is generated afresh here, so a generate_context set in the options does
    // not affect what the setup hook sees.
    AppConfig config = generate_context().config;
    // As the host: a failed setup ends the run before the loop.
    if (!setup_(*this, config)) {
      return 1;
    }
    callback(*this, RunEvent{RunEventKind::Ready, 0});
    // The loop's result goes into the Exit event and is also returned, so both must show the same
    // code. If the loop throws, neither happens and the exception leaves run.
    int code = loop_();
    callback(*this, RunEvent{RunEventKind::Exit, code});
    return code;
  }

  StateRegistry& state() override { return state_; }
  void emit(std::string_view, Json const&) override {}
  // The work runs at once on the calling thread, whichever that is; nothing is queued.
  void run_on_main_thread(std::function<void()> work) override { work(); }
  // This stays false even after create_window, so code under test cannot find its window again
  // through this handle.
  bool has_window(std::string_view) const override { return false; }
  Status create_window(WindowOptions const& options) override {
    journal_.steps.push_back("window " + options.label + " " + options.url);
    return ok();
  }
  bool focus_window(std::string_view) override { return false; }
  void close_window(std::string_view) override {}
  void set_dark_theme(bool) override {}
  std::filesystem::path app_data_dir() const override { return {}; }
  std::filesystem::path app_log_dir() const override { return {}; }
  std::filesystem::path resource_dir() const override { return {}; }
  void exit(int) override {}
  void restart() override {}

 private:
  Journal& journal_;
  StateRegistry state_;
  SetupHook setup_;
  std::function<int()> loop_;
};

// The defaults describe a run that succeeds: the build works, the plugins are not started and the
// loop ends at once with 0.
struct FakeBehaviour {
  std::optional<std::string> build_failure;
  bool initialize_plugins = false;  // run the plugins' start as the real host does
  std::function<int()> loop = [] { return 0; };
};

class FakeBuilder : public AppBuilder {
 public:
  FakeBuilder(Journal& journal, FakeBehaviour behaviour) : journal_(journal), behaviour_(std::move(behaviour)) {}

  void register_uri_scheme(std::string scheme, SchemeHandler handler) override {
    journal_.steps.push_back("scheme " + scheme);
    // Kept so that a test can send the scheme a request itself.
    scheme_handler_ = std::move(handler);
  }
  void plugin(std::unique_ptr<Plugin> plugin) override {
    // The name must be read before the move, which leaves the pointer empty.
    journal_.plugins.emplace_back(plugin->name());
    plugins_.push_back(std::move(plugin));
  }
  std::unique_ptr<Plugin> make_platform_plugin(PlatformPlugin kind) override {
    class Named : public Plugin {
     public:
      explicit Named(std::string name) : name_(std::move(name)) {}
      std::string_view name() const override { return name_; }
      // An empty optional lets the start go on; a number would end the process with that code.
      Result<std::optional<int>> initialize(PluginInit const&) override { return std::optional<int>(); }

     private:
      std::string name_;
    };
    switch (kind) {
      case PlatformPlugin::Notifications:
        return std::make_unique<Named>("notification");
      case PlatformPlugin::Dialogs:
        return std::make_unique<Named>("dialog");
      case PlatformPlugin::Clipboard:
        return std::make_unique<Named>("clipboard-manager");
    }
    // Reached just for a value outside the three kinds, so that the function returns on every
    // path.
    return nullptr;
  }
  StateRegistry& state() override { return state_; }
  void setup(SetupHook hook) override {
    journal_.steps.push_back("setup hook");
    setup_ = std::move(hook);
  }
  void command_handler(std::shared_ptr<CommandHandler>) override { journal_.steps.push_back("command handler"); }

  Result<BuildOutcome> build(AppContext context) override {
    journal_.steps.push_back("build " + context.config.identifier);
    // Read at this point because the states have to be registered before the build. It is recorded
    // before the scripted failure, so a failed build leaves the list too.
    journal_.states = state_.registration_order();
    if (behaviour_.build_failure) {
      return fail(*behaviour_.build_failure);
    }
    // The app is made before the plugins start because their initialisation takes a reference to
    // it.
    auto app = std::make_unique<FakeApp>(journal_, setup_, behaviour_.loop);
    if (behaviour_.initialize_plugins) {
      // Fixed arguments in place of the test program's own; these are what a second instance hands
      // over.
      std::vector<std::string> arguments = {"orvendale", "folder"};
      std::filesystem::path working_directory = std::filesystem::current_path();
      for (auto& plugin : plugins_) {
        auto outcome = plugin->initialize(PluginInit{*app, context, arguments, working_directory});
        if (!outcome) {
          return fail(outcome.error());
        }
        // The outcome has two layers: a failed Result stops the build with an error, while a
        // number inside it ends the process in good order. In the second case the app is destroyed
        // here without run being called, so its setup hook never starts.
        if (*outcome) {
          return BuildOutcome(EndProcess{**outcome});
        }
      }
    }
    return BuildOutcome(std::unique_ptr<Application>(std::move(app)));
  }

  SchemeHandler scheme_handler_;

 private:
  Journal& journal_;
  FakeBehaviour behaviour_;
  StateRegistry state_;
  SetupHook setup_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

RunOptions options_with(Journal& journal, FakeBehaviour behaviour = {}) {
  RunOptions options;
  // The behaviour is captured by copy because the factory is called after this function has
  // returned; the journal is captured by reference so that the test can read it.
  options.make_builder = [&journal, behaviour] {
    journal.steps.push_back("builder");
    return std::make_unique<FakeBuilder>(journal, behaviour);
  };
  options.on_run_event = [&journal](AppHandle&, RunEvent const& event) {
    // Everything but Ready is written as an exit with its code, which is enough because FakeApp
    // sends just these two kinds.
    journal.steps.push_back(event.kind == RunEventKind::Ready ? "ready" : "exit " + std::to_string(event.exit_code));
  };
  return options;
}

class RunTest : public ::testing::Test {
 protected:
  // The panic hook belongs to the whole process, and the hooks set in these tests refer to their
  // locals, so one left in place could be called after those are gone.
  void TearDown() override { set_panic_hook(nullptr); }
};

TEST_F(RunTest, DescribesTheApplicationInTheFixedOrder) {
  Journal journal;
  RunOptions options = options_with(journal);
  // The watchdog runs on its own detached thread, at no fixed point: it must not touch the journal.
  static std::atomic<int> watchdog_runs{0};
  // The counter is static because the detached thread may still run when the test's locals are
  // gone; for the same reason the lambda captures nothing.
  options.watchdog = [] { watchdog_runs.fetch_add(1); };
  EXPECT_EQ(run_application(std::move(options)), 0);

  std::vector<std::string> const& steps = journal.steps;
  // The window appears between the build and Ready because the setup hook creates it, and the hook
  // first runs inside the app's run.
  EXPECT_EQ(steps, (std::vector<std::string>{"builder", "scheme orvenvideo", "setup hook", "command handler",
                                             "build com.drennovar.vimbrelle", "window main index.html", "ready",
                                             "exit 0"}));
  // Plugins start in the order of registration and the first one that returns a code stops the
  // rest, so with single-instance in front a second start ends before the others begin.
  EXPECT_EQ(journal.plugins, (std::vector<std::string>{"single-instance", "notification", "dialog",
                                                       "clipboard-manager", "process", "window", "updater"}));
  EXPECT_EQ(journal.states,
            (std::vector<std::type_index>{typeid(SessionCredentials), typeid(PendingOpenTargets),
                                          typeid(PiRuntimeState), typeid(ImageGenerationState),
                                          typeid(BrowserControlState), typeid(GeneratedSkillInstallState),
                                          typeid(DurableWorkspaceState), typeid(MarketplaceDownloadState),
                                          typeid(VideoSourceState), typeid(TranscriptionCancellations)}));
}

TEST_F(RunTest, TheLoopsExitCodeIsTheProcesssCode) {
  Journal journal;
  EXPECT_EQ(run_application(options_with(journal, FakeBehaviour{.build_failure = {}, .initialize_plugins = false,
                                                                 .loop = [] { return 7; }})),
            7);
  EXPECT_EQ(journal.steps.back(), "exit 7");
}

// Writes a byte into a pipe whose reading end is closed; the write's errno (0 when it succeeded).
int write_to_a_pipe_nobody_reads() {
  // pipe puts the reading end at index 0 and the writing end at index 1.
  int ends[2];
  if (::pipe(ends) != 0) {
    return errno;
  }
  ::close(ends[0]);
  char const byte = 'x';
  // A write without a reader raises SIGPIPE, which ends the process by default; the call returns
  // EPIPE when the signal is ignored. errno is saved before the next close, which could overwrite
  // it.
  int const error = ::write(ends[1], &byte, 1) < 0 ? errno : 0;
  ::close(ends[1]);
  return error;
}

TEST_F(RunTest, AWriteToAPeerThatHungUpFailsWithEpipeInsteadOfEndingTheProgram) {
  Journal journal;
  int write_error = 0;
  auto loop = [&write_error] {
    // Writing from within the loop tests the signal's state after the start routine has done its
    // preparations.
    write_error = write_to_a_pipe_nobody_reads();
    return 0;
  };
  EXPECT_EQ(run_application(options_with(journal, FakeBehaviour{.build_failure = {}, .initialize_plugins = false,
                                                                 .loop = loop})),
            0);
  EXPECT_EQ(write_error, EPIPE);
}

TEST_F(RunTest, TheVideoSchemeAnswers404UntilMediaServesIt) {
  Journal journal;
  FakeBuilder* builder = nullptr;
  RunOptions options = options_with(journal);
  options.make_builder = [&] {
    auto made = std::make_unique<FakeBuilder>(journal, FakeBehaviour{});
    // The start routine takes ownership of the builder, so this pointer is good just as long as
    // the routine keeps it. It is used inside the setup hook, while the run is still going on.
    builder = made.get();
    return made;
  };
  std::optional<SchemeResponse> answer;
  options.setup_hook = [&](AppHandle& app, AppConfig const&) {
    answer = builder->scheme_handler_(app, SchemeRequest{"GET", "orvenvideo://localhost/token", "/token", {}});
    return ok();
  };
  EXPECT_EQ(run_application(std::move(options)), 0);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 404);
}

TEST_F(RunTest, AFailedBuildIsReportedAsAFatalStartupError) {
  Journal journal;
  RunOptions options = options_with(journal, FakeBehaviour{.build_failure = "event loop unavailable"});
  std::vector<std::pair<std::string, std::string>> reports;
  // This takes the place of the standard report, so title and message arrive as separate strings.
  options.report_fatal = [&](std::string const& title, std::string const& message) {
    reports.emplace_back(title, message);
  };
  EXPECT_EQ(run_application(std::move(options)), 1);
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"初始化桌面应用失败", "event loop unavailable"}}));
  // Nothing follows the build: no window, no Ready and no Exit event.
  EXPECT_EQ(journal.steps.back(), "build com.drennovar.vimbrelle");
}

TEST_F(RunTest, APanicInTheContextIsReportedOnItsThreadAndEndsWith101) {
  Journal journal;
  RunOptions options = options_with(journal);
  std::vector<PanicInfo> panics;
  std::vector<std::string> threads;
  options.panic_hook = [&](PanicHook previous) {
    EXPECT_TRUE(previous);  // the standard report is handed over
    // The new hook does not call the previous one, so the standard report is left out and each
    // panic is recorded once.
    return [&](PanicInfo const& info) {
      panics.push_back(info);
      char name[32] = {};
      // The hook runs on the thread that panicked, so this reads that thread's name. Linux limits
      // thread names to 16 bytes with the final NUL, so the buffer is large enough.
      pthread_getname_np(pthread_self(), name, sizeof name);
      threads.emplace_back(name);
    };
  };
  // The return type has to be written out because the body never returns a value and would
  // otherwise be deduced as void.
  options.generate_context = []() -> AppContext { panic("version text does not parse"); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_application(std::move(options)), 101);
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "version text does not parse");
  EXPECT_NE(panics[0].file.find("run_test.cpp"), std::string::npos);
  EXPECT_GT(panics[0].line, 0u);
  EXPECT_EQ(threads[0], "context-builder");
  // This line comes on top of the hook's report: the hook was called once, for the builder thread,
  // and the failure of the whole step is written to stderr.
  EXPECT_NE(stderr_text.find("generated application context panicked"), std::string::npos);
  EXPECT_EQ(std::count(journal.steps.begin(), journal.steps.end(), "ready"), 0);
}

TEST_F(RunTest, APanicOnTheMainThreadIsReportedAndEndsWith101) {
  Journal journal;
  RunOptions options =
      options_with(journal, FakeBehaviour{.build_failure = {}, .initialize_plugins = false,
                                          .loop = []() -> int { throw std::logic_error("index out of range"); }});
  std::vector<PanicInfo> panics;
  options.panic_hook = [&](PanicHook) { return [&](PanicInfo const& info) { panics.push_back(info); }; };
  EXPECT_EQ(run_application(std::move(options)), 101);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "index out of range");
  // A plain exception carries no source position, unlike a call of panic, so the file is given as
  // unknown.
  EXPECT_EQ(panics[0].file, "<unknown>");
}

// The process itself ends with the routine's code.
using RunDeathTest = RunTest;

// GoogleTest runs suites whose names end in DeathTest before the others, while the process still
// has few threads; the alias gives that name to the same fixture.
TEST_F(RunDeathTest, TheProcessEndsWithTheCodeOfEachOutcome) {
  // In this style the child runs the test binary again and repeats this test up to the statement
  // in question, instead of going on from a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Journal journal;
  EXPECT_EXIT(run(options_with(journal)), ::testing::ExitedWithCode(0), "");
  // The pattern is matched against the child's stderr, where the title and the message are
  // separated by an empty line. The empty pattern above accepts whatever is printed.
  EXPECT_EXIT(run(options_with(journal, FakeBehaviour{.build_failure = "no display"})), ::testing::ExitedWithCode(1),
              "初始化桌面应用失败\n\nno display");
  EXPECT_EXIT(
      {
        RunOptions options = options_with(journal);
        options.generate_context = []() -> AppContext { panic("broken context"); };
        run(std::move(options));
      },
      ::testing::ExitedWithCode(101), "panicked at .*run_test.cpp:[0-9]+:[0-9]+:\nbroken context");
  // An exception without a position is printed with line and column 0.
  EXPECT_EXIT(run(options_with(journal, FakeBehaviour{.build_failure = {}, .initialize_plugins = false,
                                                      .loop = []() -> int { throw std::runtime_error("bug"); }})),
              ::testing::ExitedWithCode(101), "panicked at <unknown>:0:0:\nbug");
}

TEST_F(RunDeathTest, APanicOnAnotherThreadEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Journal journal;
  EXPECT_EXIT(
      {
        RunOptions options = options_with(journal);
        options.watchdog = [] { panic("watchdog failed"); };
        options.setup_hook = [](AppHandle&, AppConfig const&) {
          // Holds the main thread back so that the start cannot finish with 0 before the other
          // thread panics. If that panic did not end the process, the child would go on after five
          // seconds and the expected code 101 would be missed.
          std::this_thread::sleep_for(std::chrono::seconds(5));
          return ok();
        };
        run(std::move(options));
      },
      ::testing::ExitedWithCode(101), "panicked at .*run_test.cpp.*\nwatchdog failed");
}

TEST_F(RunDeathTest, ASecondInstanceHandsOverAndEndsWith0BeforeItsSetup) {
  // The second instance is this test run again in a fresh process (the threadsafe style executes the test
  // binary anew; a plain fork of this process, whose serving thread may hold an allocator lock, could hang).
  // It finds the running instance's folder in the environment and does not start an instance of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr char kPrimaryDir[] = "ORV_TEST_PRIMARY_RUNTIME_DIR";
  char pattern[] = "/tmp/orv-run-XXXXXX";
  std::unique_ptr<SingleInstance> primary;
  std::promise<HandOver> received;
  // The child inherits the variable, so its copy of this test takes the first branch and becomes
  // the second instance; the parent finds it unset and becomes the running one.
  if (char const* inherited = std::getenv(kPrimaryDir)) {
    setenv("XDG_RUNTIME_DIR", inherited, 1);
  } else {
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The parent and the child must use the same runtime folder to find each other, and a new one
    // keeps an instance already running for this user out of the test.
    setenv("XDG_RUNTIME_DIR", pattern, 1);
    setenv(kPrimaryDir, pattern, 1);
    // The running instance: this process.
    auto started = SingleInstance::start(kBundleIdentifier, HandOver{{"orvendale"}, "/"});
    ASSERT_TRUE(started.has_value()) << started.error();
    primary = std::move(*started);
    primary->serve([&](HandOver handover, std::function<void()> acknowledge) {
      // A promise accepts one value, so a second hand-over would throw here. The value is stored
      // before the acknowledgement, so it is already there when the other instance is told to go
      // on.
      received.set_value(std::move(handover));
      acknowledge();
    });
  }

  Journal journal;
  // Plugins are started in this run, so single-instance finds the primary and ends the process
  // with 0. Should the setup hook be reached after all, it ends the child with 42 and the expected
  // code does not match.
  EXPECT_EXIT(
      {
        RunOptions options = options_with(journal, FakeBehaviour{.build_failure = {}, .initialize_plugins = true});
        options.setup_hook = [](AppHandle&, AppConfig const&) -> Status { std::_Exit(42); };
        run(std::move(options));
      },
      ::testing::ExitedWithCode(0), "");
  // Cleared in the parent so that a repeated run of this test in the same process does not take
  // the child's branch.
  unsetenv(kPrimaryDir);
  auto handover = received.get_future();
  // The wait has a limit because get would block for ever if no hand-over had arrived.
  ASSERT_EQ(handover.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(handover.get().arguments, (std::vector<std::string>{"orvendale", "folder"}));
  // By now the pattern holds the real folder name, as mkdtemp changed it in place. The child ends
  // inside the statement above and does not get this far, so the folder is removed once, by the
  // parent.
  std::filesystem::remove_all(pattern);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace orv
