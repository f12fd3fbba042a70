// Drives the headless invoker as integration tests and reviewers do: one command, its reply on stdout.

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  std::string output;
  int exit_code;
};

fs::path invoker() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "orvendale-invoke"; }

// Arguments are fixed texts of this test, single-quoted for the shell. The data folder is a fresh one
// under the temporary folder, never the user's own.
Run run_invoker(std::string const& arguments) {
  std::string pattern = (fs::temp_directory_path() / "orvendale-invoke-XXXXXX").string();
  fs::path data = mkdtemp(pattern.data());
  std::string command = "'" + invoker().string() + "' --data-dir '" + data.string() + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  Run run;
  std::array<char, 4096> buffer;
  while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    run.output.append(buffer.data(), read);
  }
  int status = pclose(pipe);
  fs::remove_all(data);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(OrvendaleInvoke, RepliesAndExitCodes) {
  ASSERT_TRUE(fs::exists(invoker())) << invoker();
  struct Case {
    std::string arguments;
    std::string output;
    int exit_code;
  };
  Case const cases[] = {
      {"take_pending_open_targets '{}'", "[]\n", 0},
      {"goal_get '{}'", "null\n", 0},
      {"cancel_local_transcription '{}'", "\"该功能尚未实现\"\n", 1},
      // Asynchronous: answered from the worker pool.
      {"chat_complete '{}'", "\"invalid args `model` for command `chat_complete`: command chat_complete missing required key model\"\n", 1},
      {"git_summary '{}'", "\"invalid args `workspace` for command `git_summary`: command git_summary missing required key workspace\"\n", 1},
      {"Goal_get '{\"a\":1}'", "\"Command Goal_get not found\"\n", 1},
      {"goal_get 'not json'", "", 2},
      {"goal_get", "", 2},
      {"--listen -1 goal_get '{}'", "", 2},
      {"--unknown goal_get '{}'", "", 2},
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
  Case const cases[] = {
      {{R"({"call":"take_pending_open_targets"})", "", R"({"call":"pi_task_status","args":{"taskId":"t"}})"},
       "[]\n{\"alive\":false,\"present\":false}\n", 0},
      {{R"({"call":"cancel_local_transcription"})", R"({"call":"take_pending_open_targets"})"}, "\"该功能尚未实现\"\n[]\n", 1},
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
    EXPECT_EQ(run_invoker("--script '" + file.string() + "'").output, c.output) << script;
  }
  EXPECT_EQ(run_invoker("--script /nonexistent/script.jsonl").exit_code, 2);
  EXPECT_EQ(run_invoker("--script - goal_get '{}'").exit_code, 2);
}

}  // namespace
