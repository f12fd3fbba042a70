// The launcher against real programs: exit statuses, start failures, programs left running, and the reaper
// that waits for them.
#include "shell/desktop_launcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/os_error.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs small shell scripts through the system launcher and checks exit statuses, start errors and
// whether ended children are reaped. Scripts report their arguments or process id through files in
// the temporary folder, which the tests poll until a full line is there. With that id a test ends
// a program the launcher has left running and watches /proc until the process is gone. The last
// test calls the reaper directly.
class DesktopLauncherTest : public ::testing::Test {
 protected:
  fs::path script(std::string const& name, std::string const& body) {
    auto path = temp.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The text a program wrote, once it is complete (ends in a newline).
  std::string wait_for_file(fs::path const& path) {
    // The file may be absent or half written at first, so it is opened afresh in each round until
    // its text ends in a newline.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().ends_with('\n')) {
        return text.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    // On a timeout the text is empty; std::stoi then throws, which fails a test that wanted a
    // process id.
    return "";
  }

  // True once the process is gone from /proc: ended and reaped, not a zombie.
  static bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      // A zombie keeps its /proc entry until its parent waits for it, so a missing entry proves
      // the reaping and not just the end.
      if (!fs::exists(fs::path("/proc") / std::to_string(pid))) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::TempDir temp;
  // A reference to the launcher the system function hands out; the fixture does not own it.
  DesktopLauncher& launcher = *system_desktop_launcher();
};

TEST_F(DesktopLauncherTest, RunAnswersTheExitStatusOrTheSystemErrorText) {
  auto exit_three = launcher.run({script("three", "exit 3").string()}, 10s);
  ASSERT_TRUE(exit_three.has_value());
  EXPECT_EQ(exit_three->code, 3);

  auto args = temp.path() / "args";
  // Each argument comes out on its own line. The blank, the quotes and $HOME must arrive
  // unchanged, which shows that no shell read them on the way.
  auto echoed = launcher.run({script("echo", "printf '%s\\n' \"$@\" > " + args.string()).string(), "a b", "'c'", "$HOME"}, 10s);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(echoed->success());
  EXPECT_EQ(wait_for_file(args), "a b\n'c'\n$HOME\n");

  auto missing = launcher.run({(temp.path() / "missing").string()}, 10s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  // A bare name is looked up in PATH; finding nothing gives the same error text as the missing
  // path above.
  EXPECT_EQ(launcher.start_detached({"no-such-program-anywhere"}), Status(fail(os_error_text(ENOENT))));
}

TEST_F(DesktopLauncherTest, AProgramStillRunningAtTheLimitCountsAsSuccessAndIsReapedLater) {
  auto pid_file = temp.path() / "pid";
  // exec keeps the process id that echo $$ wrote, so the signal below reaches sleep itself.
  auto sleeper = script("sleeper", "echo $$ > " + pid_file.string() + "\nexec sleep 60");
  auto started = std::chrono::steady_clock::now();
  auto status = launcher.run({sleeper.string()}, 200ms);
  // The limit is 200 ms and the program sleeps for 60 s. Staying below 5 s leaves room for a slow
  // machine and still proves that run did not wait for the end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());

  pid_t pid = std::stoi(wait_for_file(pid_file));
  // Success at the limit must not mean that the program was stopped.
  EXPECT_FALSE(reaped_within(pid, 100ms)) << "still running";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(reaped_within(pid, 5s));
}

TEST_F(DesktopLauncherTest, StartDetachedDoesNotWaitAndTheReaperReleasesTheChild) {
  auto pid_file = temp.path() / "pid";
  auto args = temp.path() / "args";
  // The arguments are written before the process id, and sleep keeps the program alive so that it
  // is the signal that ends it.
  auto opener = script("opener", "printf '%s\\n' \"$@\" > " + args.string() + "\necho $$ > " + pid_file.string() + "\nexec sleep 60");
  ASSERT_TRUE(launcher.start_detached({opener.string(), "https://example.com/"}));
  EXPECT_EQ(wait_for_file(args), "https://example.com/\n");

  pid_t pid = std::stoi(wait_for_file(pid_file));
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(reaped_within(pid, 5s));
}

TEST_F(DesktopLauncherTest, ReapDetachedChildWaitsForTheEnd) {
  SpawnOptions options;
  options.executable = script("short", "sleep 0.2");
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.has_value());
  // Read before the child is moved into the reaper, as it must not be used afterwards.
  pid_t pid = child->pid();
  auto started = std::chrono::steady_clock::now();
  reap_detached_child(std::move(*child));
  // The clock starts after the spawn, when part of the 200 ms sleep may already be over, so 150 ms
  // is asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_TRUE(reaped_within(pid, 1s));
}

}  // namespace
}  // namespace orv
