// Drives the headless invoker as integration tests and reviewers do: one command, its reply on stdout.

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_folder_lock.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  std::string output;
  // -1 when there was no normal exit, see the end of `run_invoker`.
  int exit_code;
};

// Goes up two levels from the running test binary and down into `src`: a test at build/tests/x
// looks for build/src/orvendale-invoke. Moving either binary within the build tree breaks this.
fs::path invoker() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "orvendale-invoke"; }

// Arguments are fixed texts of this test, single-quoted for the shell. The data folder is a fresh one
// under the temporary folder, never the user's own.
Run run_invoker(std::string const& arguments) {
  std::string pattern = (fs::temp_directory_path() / "orvendale-invoke-XXXXXX").string();
  // mkdtemp creates the folder and writes its final name over the X characters, which is why
  // `pattern` is a modifiable string.
  fs::path data = mkdtemp(pattern.data());
  std::string command = "'" + invoker().string() + "' --data-dir '" + data.string() + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  Run run;
  std::array<char, 4096> buffer;
  // Ends when fread returns 0. The buffer is not null-terminated, so exactly `read` bytes are
  // appended.
  while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    run.output.append(buffer.data(), read);
  }
  // pclose waits for the process to end, so the data folder is removed only after the invoker has
  // finished with it.
  int status = pclose(pipe);
  fs::remove_all(data);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Exit code 0 goes with a successful reply. Code 1 means the command failed, and its error text is
// still printed on stdout as a JSON string. Code 2 means the command line was misused, and stdout
// stays empty.
TEST(OrvendaleInvoke, RepliesAndExitCodes) {
  ASSERT_TRUE(fs::exists(invoker())) << invoker();
  struct Case {
    std::string arguments;
    std::string output;
    int exit_code;
  };
  // Command names are case-sensitive, as `Goal_get` shows. A timeout of 30 is accepted, while 0,
  // -1, 1s and 100000 are all refused as misuse before any reply is printed.
  Case const cases[] = {
      {"take_pending_open_targets '{}'", "[]\n", 0},
      {"goal_get '{}'", "null\n", 0},
      {"cancel_local_transcription '{}'", "\"invalid args `callId` for command `cancel_local_transcription`: command cancel_local_transcription missing required key callId\"\n", 1},
      // Asynchronous: answered from the worker pool.
      {"chat_complete '{}'", "\"invalid args `model` for command `chat_complete`: command chat_complete missing required key model\"\n", 1},
      {"git_summary '{}'", "\"invalid args `workspace` for command `git_summary`: command git_summary missing required key workspace\"\n", 1},
      {"Goal_get '{\"a\":1}'", "\"Command Goal_get not found\"\n", 1},
      {"goal_get 'not json'", "", 2},
      {"goal_get", "", 2},
      {"--listen -1 goal_get '{}'", "", 2},
      {"--unknown goal_get '{}'", "", 2},
      {"--timeout 30 goal_get '{}'", "null\n", 0},
      {"--timeout 0 goal_get '{}'", "", 2},
      {"--timeout -1 goal_get '{}'", "", 2},
      {"--timeout 1s goal_get '{}'", "", 2},
      {"--timeout 100000 goal_get '{}'", "", 2},
  };
  for (auto const& c : cases) {
    auto run = run_invoker(c.arguments);
    EXPECT_EQ(run.output, c.output) << c.arguments;
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments;
  }
}

TEST(OrvendaleInvoke, ListensForTheGivenTimeAfterTheReply) {
  auto start = std::chrono::steady_clock::now();
  auto run = run_invoker("--listen 0.3 take_pending_open_targets '{}'");
  // Only a lower bound is checked: 0.3 s of listening is 300 ms, and starting the process adds to
  // that by an amount that varies between machines.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(run.output, "[]\n");
  EXPECT_EQ(run.exit_code, 0);
}

// Several commands in one process from JSON lines on standard input: replies in order, a wait that runs out
// of time stops the script, a malformed line stops it as misuse.
TEST(OrvendaleInvoke, RunsAScriptOfCallsAndWaits) {
  struct Case {
    std::vector<std::string> lines;
    std::string output;
    int exit_code;
  };
  // In order: a blank line is skipped; a failing call sets exit code 1 but the calls after it
  // still run; a wait of 50 ms that runs out ends the script, so the next call prints nothing; an
  // unknown key ends it with code 2, keeping the reply already printed.
  Case const cases[] = {
      {{R"({"call":"take_pending_open_targets"})", "", R"({"call":"pi_task_status","args":{"taskId":"t"}})"},
       "[]\n{\"alive\":false,\"present\":false}\n", 0},
      {{R"({"call":"cancel_local_transcription"})", R"({"call":"take_pending_open_targets"})"}, "\"invalid args `callId` for command `cancel_local_transcription`: command cancel_local_transcription missing required key callId\"\n[]\n", 1},
      {{R"({"wait":"pi-task-event","ms":50})", R"({"call":"take_pending_open_targets"})"}, "", 1},
      {{R"({"call":"take_pending_open_targets"})", R"({"call":"x","bogus":1})", R"({"call":"take_pending_open_targets"})"},
       "[]\n", 2},
  };
  orv::testing::TempDir temp;
  for (auto const& c : cases) {
    std::string script;
    for (auto const& line : c.lines) script += line + "\n";
    auto const file = temp.path() / "script.jsonl";
    ASSERT_TRUE(orv::write_file(file, script));
    auto run = run_invoker("--script - < '" + file.string() + "'");
    EXPECT_EQ(run.output, c.output) << script;
    EXPECT_EQ(run.exit_code, c.exit_code) << script;
    // The same script is run again by path, and must print the same as it did through standard
    // input.
    EXPECT_EQ(run_invoker("--script '" + file.string() + "'").output, c.output) << script;
  }
  EXPECT_EQ(run_invoker("--script /nonexistent/script.jsonl").exit_code, 2);
  // A script and a single command cannot be given together.
  EXPECT_EQ(run_invoker("--script - goal_get '{}'").exit_code, 2);
  // A script's calls carry their own limits.
  EXPECT_EQ(run_invoker("--timeout 5 --script /dev/null").exit_code, 2);
}

// A reader that stops early (orvendale-invoke ... | head -1): the invoker ends quietly with exit code 0, not
// by the broken pipe's signal, and says nothing about it.
TEST(OrvendaleInvoke, EndsQuietlyWhenItsReaderStopsEarly) {
  orv::testing::TempDir temp;
  std::string script;
  // Each reply is the three bytes "[]\n", so the whole script yields 60,000 bytes, of which the
  // test asks for the first line only.
  for (int i = 0; i < 20000; ++i) script += R"({"call":"take_pending_open_targets"})" "\n";
  auto const file = temp.path() / "script.jsonl";
  ASSERT_TRUE(orv::write_file(file, script));
  std::string const command = "'" + invoker().string() + "' --data-dir '" + (temp.path() / "data").string() +
                              "' --script '" + file.string() + "' 2>'" + (temp.path() / "stderr").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 64> first{};
  ASSERT_NE(std::fgets(first.data(), first.size(), pipe), nullptr);
  EXPECT_STREQ(first.data(), "[]\n");
  // pclose closes the reading end before it waits, so whatever the invoker writes from here on
  // meets a broken pipe.
  int const status = pclose(pipe);
  // Checked before the exit code, which has a meaning only after a normal exit. The message names
  // the signal otherwise.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The fallback "?" makes an unreadable stderr file fail the check instead of passing as empty.
  EXPECT_EQ(orv::read_file_text(temp.path() / "stderr").value_or("?"), "");
}

// A command whose reply does not come: the invoker gives up at its --timeout, says so on stderr and prints
// no reply. The file manager's D-Bus call (a synchronous command) is a stand-in `gdbus` that holds it until
// the test lets it go.
TEST(OrvendaleInvoke, GivesUpOnAReplyThatDoesNotComeInTime) {
  orv::testing::TempDir temp;
  fs::create_directories(temp.path() / "bin");
  auto const release = temp.path() / "release";
  // Polls for the release file at most 600 times, 0.05 s apart, so it ends after about 30 s even
  // if the test stops before creating that file.
  ASSERT_TRUE(orv::write_file(temp.path() / "bin" / "gdbus",
                              "#!/bin/sh\ni=0\nwhile [ ! -e '" + release.string() +
                                  "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexit 1\n"));
  // Exits at once with success, so no real file manager opens if this name is run.
  ASSERT_TRUE(orv::write_file(temp.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n"));
  for (auto const* name : {"gdbus", "xdg-open"}) {
    fs::permissions(temp.path() / "bin" / name, fs::perms::owner_all);
  }
  std::string const command = "PATH='" + (temp.path() / "bin").string() + "':\"$PATH\" '" + invoker().string() +
                              "' --data-dir '" + (temp.path() / "data").string() +
                              "' --timeout 0.5 open_in_file_manager '{\"path\":\"/tmp\"}' 2>&1";
  auto const started = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer;
  while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), read);
  int const status = pclose(pipe);
  auto const waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(orv::write_file(release, ""));
  EXPECT_EQ(output, "orvendale-invoke: no reply to open_in_file_manager within 500 ms\n");
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(20)) << "the stand-in holds the call for 30 s";
  // The stand-in ends once let go, so nothing outlives the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Reads to the end of the pipe but leaves it open: the caller must still call pclose, which gives
// the exit status.
std::string read_all(FILE* pipe) {
  std::string output;
  std::array<char, 4096> buffer;
  while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    output.append(buffer.data(), read);
  }
  return output;
}

// Two invokers on one data folder: the second stops at once and names the first one's pid.
TEST(OrvendaleInvoke, ASecondInvokerOnTheSameDataFolderStopsAtOnce) {
  std::string pattern = (fs::temp_directory_path() / "orvendale-invoke-XXXXXX").string();
  fs::path data = mkdtemp(pattern.data());
  std::string const base = "'" + invoker().string() + "' --data-dir '" + data.string() + "' ";
  // Listening for 3 s after the reply keeps the first invoker alive, and with it its hold on the
  // data folder, while the second one runs.
  FILE* first = popen((base + "--listen 3 take_pending_open_targets '{}' 2>/dev/null").c_str(), "r");
  ASSERT_NE(first, nullptr);
  std::optional<long> holder;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s for the lock to appear. Without this the second invoker could start first and
  // take the folder itself. The lock belongs to the `data` folder inside the one given on the
  // command line.
  while (!(holder = orv::data_folder_lock_holder(data / "data")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(holder);

  auto const started = std::chrono::steady_clock::now();
  FILE* second = popen((base + "take_pending_open_targets '{}' 2>&1").c_str(), "r");
  ASSERT_NE(second, nullptr);
  auto const output = read_all(second);
  int const status = pclose(second);
  // Half of the first invoker's listening time, so the second cannot have waited for the folder to
  // become free.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_EQ(output, "orvendale-invoke: the data folder " + (data / "data").string() + " is in use by another process (pid " +
                        std::to_string(*holder) + ")\n");

  // The refused second invoker must not disturb the first, which still delivers its reply and
  // exits normally.
  EXPECT_EQ(read_all(first), "[]\n");
  EXPECT_EQ(pclose(first), 0);
  fs::remove_all(data);
}

TEST(OrvendaleInvoke, WithoutADataFolderItNamesTheOneItUses) {
  std::string pattern = (fs::temp_directory_path() / "orvendale-invoke-XXXXXX").string();
  fs::path home = mkdtemp(pattern.data());
  // Both XDG folders point to a fresh one, so the user's own data is left alone. The order of the
  // redirections matters: stderr is joined to the pipe first and stdout is then discarded, so only
  // the notice is read.
  FILE* pipe = popen(("XDG_DATA_HOME='" + home.string() + "' XDG_STATE_HOME='" + home.string() + "' '" +
                      invoker().string() + "' take_pending_open_targets '{}' 2>&1 >/dev/null")
                         .c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  auto const output = read_all(pipe);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output, "orvendale-invoke: using the data folder " + (home / "com.drennovar.vimbrelle").string() + "\n");
  fs::remove_all(home);
}

}  // namespace
