// The job of a runtime: whatever the runtime started, even in a session of its own, ends with the task,
// however the task ends. The stand-in runtime runs `sleep 300 & wait` as the agent's shell tool would.

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "agent_runtime/pi_command_frames.h"
#include "agent_runtime/pi_task_close.h"
#include "tests/integration/pi_stand_in.h"
#include "tests/support/fake_clock.h"

namespace orv {
namespace {

using namespace orv::testing;
namespace fs = std::filesystem;

constexpr char kShellTool[] = "sleep 300 & echo $! > \"$0\"; wait";

// Gone, or a zombie that nobody reaps any more.
bool ended(pid_t pid) {
  auto const stat = read_file_text(fmt::format("/proc/{}/stat", pid));
  return !stat || stat->find(") Z") != std::string::npos;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The pid that the shell tool's command wrote, once it is there.
pid_t wait_for_pid(fs::path const& file) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto const text = read_file_text(file).value_or("");
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::vector<std::string> shell_tool(fs::path const& pid_file) {
  return {"--shell", fmt::format("bash -c '{}' {}", kShellTool, pid_file.string())};
}

// Each case runs with the cgroup leaf allowed (where this machine can make one) and with the subreaper alone.
class JobTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(job_launcher())) << job_launcher();
    if (GetParam()) {
      ::unsetenv("ORVENDALE_JOB_NO_CGROUP");
    } else {
      ::setenv("ORVENDALE_JOB_NO_CGROUP", "1", 1);
    }
  }
  void TearDown() override { ::unsetenv("ORVENDALE_JOB_NO_CGROUP"); }
};

TEST_P(JobTest, CloseEndsWhatTheShellToolLeftRunning) {
  RuntimeFixture fixture(PiRuntimeSettings{.close_wait = 2s});
  auto const pid_file = fixture.temp.path() / "sleep.pid";
  fixture.start("T", shell_tool(pid_file));
  pid_t const sleeper = wait_for_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  ASSERT_FALSE(ended(sleeper));

  ASSERT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "T"));
  EXPECT_TRUE(ends_within(sleeper, 5s));
}

TEST_P(JobTest, AWatchdogKillEndsTheWholeTree) {
  auto clock = std::make_shared<FakeClock>();
  RuntimeFixture fixture(PiRuntimeSettings{.clock = clock, .watchdog_period = 5ms});
  auto const pid_file = fixture.temp.path() / "sleep.pid";
  auto arguments = shell_tool(pid_file);
  arguments.push_back("--silent");
  fixture.start("T", arguments);
  pid_t const sleeper = wait_for_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "T", "abort", Json::object()));

  clock->advance(10'001ms);
  ASSERT_TRUE(fixture.host->wait_for_type("runtime_error"));
  EXPECT_TRUE(ends_within(sleeper, 5s));
  EXPECT_TRUE(fixture.wait_until_gone("T"));
}

TEST_P(JobTest, TheRuntimesOwnEndEndsItsTreeAndKeepsItsExitCode) {
  RuntimeFixture fixture;
  auto const pid_file = fixture.temp.path() / "sleep.pid";
  auto arguments = shell_tool(pid_file);
  fixture.start("T", arguments);
  pid_t const sleeper = wait_for_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  pid_t const runtime = fixture.runtime_pid("T");
  ASSERT_GT(runtime, 0);
  auto const launcher = (*fixture.state.lock())->at("T").child.pid();

  ASSERT_EQ(::kill(runtime, SIGKILL), 0);  // a runtime that crashes
  EXPECT_TRUE(ends_within(sleeper, 5s));
  ASSERT_TRUE(fixture.host->wait_for_type("runtime_exit"));
  EXPECT_TRUE(fixture.wait_until_gone("T"));
  EXPECT_TRUE(ended(launcher));
}

// The core itself dies (SIGKILL): a stand-in "core" shell starts the job and is killed; the job notices the
// death of its starter and ends its tree.
TEST_P(JobTest, TheDeathOfTheCoreEndsTheTree) {
  TempDir temp;
  auto const pid_file = temp.path() / "sleep.pid";
  SpawnOptions core;
  core.executable = "sh";
  core.arguments = {"-c", "\"$0\" -- node \"$1\" --shell \"$2\" & wait", job_launcher().string(),
                    stand_in_script().string(), fmt::format("bash -c '{}' {}", kShellTool, pid_file.string())};
  core.stdin_mode = StdioMode::Null;
  core.stdout_mode = StdioMode::Null;
  core.stderr_mode = StdioMode::Null;
  auto started = Child::spawn(core);
  ASSERT_TRUE(started) << started.error();
  pid_t const sleeper = wait_for_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  auto const below = find_descendant_pids(started->pid());

  ASSERT_EQ(::kill(started->pid(), SIGKILL), 0);
  started->wait();
  EXPECT_TRUE(ends_within(sleeper, 5s));
  for (pid_t const pid : below) EXPECT_TRUE(ends_within(pid, 5s)) << pid;
}

INSTANTIATE_TEST_SUITE_P(CgroupOrSubreaper, JobTest, ::testing::Bool(),
                         [](auto const& info) { return info.param ? "CgroupWhereAvailable" : "SubreaperOnly"; });

TEST(JobLauncherTest, ExitsAsItsProgramDidAndReportsAProgramThatCannotStart) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<int> code;
    std::optional<int> signal;
  };
  std::vector<Case> const cases = {
      {{"--", "sh", "-c", "exit 7"}, 7, std::nullopt},
      {{"sh", "-c", "kill -TERM $$"}, std::nullopt, SIGTERM},
      {{"--", "/nonexistent/program"}, 127, std::nullopt},
      {{}, 2, std::nullopt},
  };
  for (auto const& c : cases) {
    SpawnOptions options;
    options.executable = job_launcher();
    options.arguments = c.arguments;
    auto run = run_and_capture(options, {}, 10s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.code, c.code) << fmt::format("{}", fmt::join(c.arguments, " "));
    EXPECT_EQ(run->status.signal, c.signal) << fmt::format("{}", fmt::join(c.arguments, " "));
  }
}

}  // namespace
}  // namespace orv
