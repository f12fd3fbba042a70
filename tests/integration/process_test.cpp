#include "support/process.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/os_error.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr char const* kRoleVariable = "ORV_PROCESS_TEST_ROLE";

// Role of this executable when a test starts it as a child: it spawns `sleep`, prints the sleeper's pid
// and waits to be killed, so a test can watch what happens to the sleeper when its parent dies.
// Exit status of the reused-group-id role when this machine cannot arrange the reuse.
constexpr int kCannotArrange = 77;

// Role of this executable in a PID namespace of its own, where it leads the namespace: a child that led its
// own group is reaped, a newcomer is given the same number as a group of its own, and the first child's
// group is then killed. Exits 0 when the newcomer lives on, 1 when it was killed.
[[noreturn]] void signal_a_reused_group_id() {
  auto first = Child::spawn({.executable = "/bin/true"});
  if (!first) std::_Exit(kCannotArrange);
  first->wait();
  pid_t const number = first->pid();
  int const last_pid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
  std::string const before = std::to_string(number - 1);
  if (last_pid < 0 || ::write(last_pid, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
    std::_Exit(kCannotArrange);
  }
  ::close(last_pid);
  auto newcomer = Child::spawn({.executable = "/bin/sleep", .arguments = {"30"}});
  if (!newcomer || newcomer->pid() != number) std::_Exit(kCannotArrange);
  (void)first->kill_group();
  bool const lives = !newcomer->wait_for(300ms);
  (void)newcomer->kill_group();
  std::_Exit(lives ? 0 : 1);
}

[[maybe_unused]] bool const kRunsAsSpawner = [] {
  char const* role = std::getenv(kRoleVariable);
  if (role == nullptr) return false;
  std::string_view const name(role);
  if (name == "reused-group-id") {
    if (::unshare(CLONE_NEWPID) != 0) std::_Exit(kCannotArrange);
    pid_t const leader = ::fork();
    if (leader < 0) std::_Exit(kCannotArrange);
    if (leader == 0) signal_a_reused_group_id();
    int status = 0;
    ::waitpid(leader, &status, 0);
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  SpawnOptions options{.executable = "/bin/sleep", .arguments = {"30"}};
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::Null;
  options.die_with_parent = name == "die-with-parent";
  auto child = Child::spawn(options);
  if (!child) std::_Exit(3);
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}();

SpawnOptions shell(std::string const& script) {
  return SpawnOptions{.executable = "/bin/sh", .arguments = {"-c", script}};
}

std::string read_all(UniqueFd const& fd) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
  return text;
}

std::string read_line(UniqueFd const& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// True once the process is gone or a zombie (an orphan's new parent may be slow to reap it).
bool has_ended(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return true;
  char buffer[512] = {};
  std::size_t const size = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  std::string_view const text(buffer, size);
  auto const close = text.rfind(')');
  return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto const deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (has_ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return has_ended(pid);
}

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ignore_sigpipe(); }
};

TEST_F(ProcessTest, TalksToTheChildThroughItsPipes) {
  auto child = Child::spawn(shell(R"(read line; echo "out:$line"; echo "err:$1" >&2; exit 3)"));
  ASSERT_TRUE(child) << child.error();
  {
    UniqueFd input = child->take_stdin();
    ASSERT_EQ(::write(input.get(), "hello\n", 6), 6);
  }
  EXPECT_EQ(read_all(child->take_stdout()), "out:hello\n");
  EXPECT_EQ(read_all(child->take_stderr()), "err:\n");
  ExitStatus const status = child->wait();
  EXPECT_EQ(status.code, 3);
  EXPECT_FALSE(status.success());
  EXPECT_FALSE(child->take_stdout().valid());
  // The status is cached: a second wait does not touch a pid that may be reused.
  EXPECT_EQ(child->wait().code, 3);
  EXPECT_EQ(child->try_wait()->code, 3);
}

TEST_F(ProcessTest, GivesExactlyTheEnvironmentAndWorkingFolder) {
  testing::TempDir dir;
  SpawnOptions options{.executable = "/usr/bin/env"};
  options.environment = Environment{{"ALPHA", "1"}, {"BETA", "two words; $(not run)"}};
  auto output = run_and_capture(options);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout_text, "ALPHA=1\nBETA=two words; $(not run)\n");

  options = SpawnOptions{.executable = "/bin/pwd", .working_directory = dir.path()};
  output = run_and_capture(options);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout_text, canonical_path(dir.path()).value().string() + "\n");

  // Arguments arrive as given, never through a shell.
  output = run_and_capture(SpawnOptions{.executable = "printf", .arguments = {"%s|", "a b", "$HOME", "*"}});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout_text, "a b|$HOME|*|");
}

TEST_F(ProcessTest, ReportsWhyAProgramCannotStart) {
  testing::TempDir dir;
  auto const not_executable = dir.write("script", "#!/bin/sh\necho hi\n");
  struct Case {
    SpawnOptions options;
    std::string error;
  };
  Case const cases[] = {
      {{.executable = "/nonexistent/program"}, "/nonexistent/program: " + os_error_text(ENOENT)},
      {{.executable = "no-such-program-anywhere"}, "no-such-program-anywhere: " + os_error_text(ENOENT)},
      {{.executable = not_executable}, not_executable.string() + ": " + os_error_text(EACCES)},
      {{.executable = dir.path()}, dir.path().string() + ": " + os_error_text(EACCES)},
      {{.executable = "/bin/true", .working_directory = dir.path() / "missing"},
       (dir.path() / "missing").string() + ": " + os_error_text(ENOENT)},
  };
  for (auto const& c : cases) {
    auto child = Child::spawn(c.options);
    ASSERT_FALSE(child) << c.options.executable;
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST_F(ProcessTest, TimedWaitTimesOutThenSeesTheExit) {
  auto child = Child::spawn(shell("sleep 3; exit 5"));
  ASSERT_TRUE(child) << child.error();
  auto const started = SteadyClock::now();
  EXPECT_FALSE(child->wait_for(100ms));
  auto const waited = SteadyClock::now() - started;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2500ms);
  EXPECT_FALSE(child->try_wait());

  auto const status = child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 5);
  EXPECT_LT(SteadyClock::now() - started, 5s);
}

TEST_F(ProcessTest, GroupKillReachesGrandchildren) {
  auto child = Child::spawn(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  UniqueFd output = child->take_stdout();
  pid_t const grandchild = std::stoi(read_line(output));

  auto const descendants = find_descendant_pids(child->pid());
  EXPECT_NE(std::find(descendants.begin(), descendants.end(), grandchild), descendants.end());
  EXPECT_TRUE(find_descendant_pids(grandchild).empty());

  ASSERT_TRUE(child->kill_group());
  ExitStatus const status = child->wait();
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(status.code);
  EXPECT_TRUE(ends_within(grandchild, 5s));
  EXPECT_TRUE(child->kill_group());  // nothing left to kill is not a failure
}

TEST_F(ProcessTest, SignalGroupAndKillOnDrop) {
  auto child = Child::spawn(shell("sleep 30"));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->signal_group(SIGTERM));
  EXPECT_EQ(child->wait().signal, SIGTERM);

  pid_t dropped_pid;
  {
    auto dropped = Child::spawn(shell("sleep 30"));
    ASSERT_TRUE(dropped) << dropped.error();
    dropped_pid = dropped->pid();
    dropped->set_kill_on_drop(true);
    Child moved = std::move(*dropped);  // ownership moves; the moved-from object kills nothing
  }
  EXPECT_TRUE(ends_within(dropped_pid, 5s));
}

// A group reaped long ago has a number that the system hands out again: killing "what is left of it" must
// not end the process that has the number now.
TEST_F(ProcessTest, AGroupKillAfterTheReapSparesTheNextOwnerOfItsNumber) {
  SpawnOptions options{.executable = "/proc/self/exe"};
  options.environment = current_environment();
  (*options.environment)[kRoleVariable] = "reused-group-id";
  options.stdout_mode = StdioMode::Null;
  auto run = Child::spawn(options);
  ASSERT_TRUE(run) << run.error();
  auto const status = run->wait_for(20s);
  ASSERT_TRUE(status);
  if (status->code == kCannotArrange) GTEST_SKIP() << "no PID namespace of its own here";
  EXPECT_EQ(status->code, 0) << "the group kill ended the process that has the number now";
}

TEST_F(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the thread that forked: a child started from a short-lived thread
  // must not die with that thread.
  std::optional<Result<Child>> spawned;
  std::thread([&] { spawned = Child::spawn(shell("sleep 30")); }).join();
  ASSERT_TRUE(*spawned) << spawned->error();
  Child& child = **spawned;
  EXPECT_FALSE(child.wait_for(300ms));
  ASSERT_TRUE(child.kill_group());
  EXPECT_EQ(child.wait().signal, SIGKILL);
}

TEST_F(ProcessTest, ParentDeathKillsTheChildOnlyWhenAsked) {
  for (bool const die_with_parent : {true, false}) {
    SCOPED_TRACE(die_with_parent);
    SpawnOptions options{.executable = "/proc/self/exe"};
    options.environment = current_environment();
    (*options.environment)[kRoleVariable] = die_with_parent ? "die-with-parent" : "outlive-parent";
    options.stderr_mode = StdioMode::Inherit;
    auto parent = Child::spawn(options);
    ASSERT_TRUE(parent) << parent.error();
    UniqueFd output = parent->take_stdout();
    pid_t const sleeper = std::stoi(read_line(output));
    ASSERT_GT(sleeper, 0);
    EXPECT_FALSE(has_ended(sleeper));

    // The sleeper leads its own group: killing the parent's group does not reach it.
    ASSERT_TRUE(parent->kill_group());
    parent->wait();
    if (die_with_parent) {
      EXPECT_TRUE(ends_within(sleeper, 5s));
    } else {
      EXPECT_FALSE(ends_within(sleeper, 300ms));
      ::kill(sleeper, SIGKILL);
    }
  }
}

TEST_F(ProcessTest, CapturesLargeOutputOnBothStreamsWhileWritingInput) {
  constexpr std::size_t kBytes = 3 * 1024 * 1024 / 2;
  std::string const input(2 * 1024 * 1024, 'i');
  // stderr fills from a background writer while `cat` echoes stdin: all three pipes are busy at once.
  auto output = run_and_capture(
      shell("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' e >&2 & cat; wait"), input, 30s);
  ASSERT_TRUE(output) << output.error();
  EXPECT_FALSE(output->timed_out);
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->stdout_text.size(), input.size());
  EXPECT_EQ(output->stdout_text, input);
  EXPECT_EQ(output->stderr_text, std::string(kBytes, 'e'));
}

TEST_F(ProcessTest, CaptureReportsStatusAndStopsAtTheTimeLimit) {
  auto exited = run_and_capture(shell("echo partial; exit 7"));
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_EQ(exited->status.code, 7);
  EXPECT_EQ(exited->stdout_text, "partial\n");

  // A child that stops reading its input early is not an error of the caller.
  auto closed = run_and_capture(shell("exec 0<&-; echo done"), std::string(1 << 20, 'x'));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->stdout_text, "done\n");

  // The limit leaves a loaded machine's shell time to say it started; the child would take 30 s.
  auto const started = SteadyClock::now();
  auto slow = run_and_capture(shell("echo started; sleep 30 & sleep 30"), {}, 2s);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->status.signal, SIGKILL);
  EXPECT_EQ(slow->stdout_text, "started\n");
  EXPECT_LT(SteadyClock::now() - started, 10s);

  EXPECT_EQ(run_and_capture(SpawnOptions{.executable = "/nonexistent"}).error(),
            "/nonexistent: " + os_error_text(ENOENT));
}

TEST_F(ProcessTest, CaptureStopsAChildThatWritesPastTheOutputLimit) {
  // An endless writer on both streams: the limit counts them together and ends the whole group.
  auto const started = SteadyClock::now();
  auto endless = run_and_capture(shell("yes err >&2 & yes out"), {}, 30s, 100'000);
  ASSERT_TRUE(endless) << endless.error();
  EXPECT_TRUE(endless->output_overflowed);
  EXPECT_FALSE(endless->timed_out);
  EXPECT_EQ(endless->status.signal, SIGKILL);
  EXPECT_EQ(endless->stdout_text.size() + endless->stderr_text.size(), 100'000u);
  EXPECT_LT(SteadyClock::now() - started, 10s);

  auto within = run_and_capture(shell("printf 12345; printf 678 >&2"), {}, 30s, 8);
  ASSERT_TRUE(within) << within.error();
  EXPECT_FALSE(within->output_overflowed);
  EXPECT_EQ(within->stdout_text + within->stderr_text, "12345678");
}

TEST_F(ProcessTest, CurrentEnvironmentMirrorsTheProcess) {
  ::setenv("ORV_PROCESS_TEST_VALUE", "a=b", 1);
  auto const environment = current_environment();
  ASSERT_TRUE(environment.contains("ORV_PROCESS_TEST_VALUE"));
  EXPECT_EQ(environment.at("ORV_PROCESS_TEST_VALUE"), "a=b");
  ::unsetenv("ORV_PROCESS_TEST_VALUE");
}

}  // namespace
}  // namespace orv
