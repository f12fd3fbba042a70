// The start-up import of Codex rollouts (`run_codex_session_migration`) over 1,000 generated rollouts of about
// 100 KB each, against `cat` reading the same rollouts in the same run: a first import that converts every
// rollout, and a repeated run (marker removed) that finds everything imported and only checks the titles.
// The rollouts are generated once and kept between runs; all files are read from the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "layout/data_folder_layout.h"
#include "sessions/codex_import.h"
#include "support/files.h"
#include "support/json.h"

// Makes a folder of Codex rollouts on disk and times three things over it: cat reading them, an
// import from a clean state, and an import that has nothing left to do. homes() creates or reuses
// the folder before any timed loop, and forget_import takes away what an import left behind. The
// import benchmarks check the returned report in each iteration, so a run that did the wrong
// amount of work ends in an error and not in a misleading time. All three rates use the total size
// of the rollouts, which makes them comparable.
extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr int kRollouts = 1000;
constexpr std::size_t kRolloutBytes = 100 * 1024;

// Builds a rollout without any randomness: two opening records, then turns of eight records each
// until the text reaches 100 KiB. The size is checked between turns, so every call has its output
// and the last turn is whole.
std::string rollout_file(int index) {
  std::string text;
  int second = 0;
  // Each record is one second later than the one before, while the milliseconds stay fixed for the
  // rollout: in rollout 7, record 61 (counted from 0) gets 17:01:01.007.
  auto add = [&](std::string_view type, Json payload) {
    text += to_compact_json(Json{{"payload", std::move(payload)},
                                 {"timestamp", fmt::format("2025-05-07T17:{:02}:{:02}.{:03}Z", second / 60 % 60, second % 60, index % 1000)},
                                 {"type", type}});
    text += '\n';
    ++second;
  };
  std::string const id = fmt::format("0199a000-0000-7000-8000-{:012}", index);
  add("session_meta", {{"id", id}, {"cwd", "/home/user/project"}, {"timestamp", "2025-05-07T17:00:00.000Z"},
                       {"originator", "codex_cli_rs"}, {"cli_version", "0.40.0"}});
  add("turn_context", {{"model", "gpt-5-codex"}, {"cwd", "/home/user/project"}, {"approval_policy", "on-request"}});
  std::string output;
  while (output.size() < 2000) output += "src/module/file.rs:120: fn handle(&self) -> Result<()> { 处理请求 }\n";
  for (int turn = 0; text.size() < kRolloutBytes; ++turn) {
    std::string const question = fmt::format("请检查第 {} 个模块的错误处理，并补上测试。Check module {} as well.", turn, turn);
    add("response_item", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", question}}})}});
    // The same text as in the message record above, so each question is present in two forms; the
    // answers below are doubled in the same way.
    add("event_msg", {{"type", "user_message"}, {"message", question}});
    add("response_item", {{"type", "reasoning"}, {"summary", Json::array({{{"type", "summary_text"}, {"text", "**Planning the change**"}}})}});
    std::string const call = fmt::format("call_{}_{}", index, turn);
    add("response_item", {{"type", "function_call"}, {"name", "shell"}, {"call_id", call},
                          {"arguments", R"({"command":["rg","-n","handle","src"],"workdir":"/home/user/project"})"}});
    add("response_item", {{"type", "function_call_output"}, {"call_id", call}, {"output", output}});
    std::string const answer = fmt::format("模块 {} 的错误处理已经补全，新增了三个测试用例。The tests pass.", turn);
    add("response_item", {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", answer}}})}});
    add("event_msg", {{"type", "agent_message"}, {"message", answer}});
    add("event_msg", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", 1000 * turn}}}}}});
  }
  return text;
}

struct Homes {
  fs::path data;
  std::vector<std::string> rollouts;
  std::uint64_t bytes = 0;
};

// Generated once per machine; a folder left complete by an earlier run is reused.
Homes const& homes() {
  static Homes const made = [] {
    Homes result;
    result.data = fs::temp_directory_path() / "orv-bench-codex-import";
    // Written last, after all the rollouts and the index, so an interrupted run leaves no marker
    // and the next one starts over. With the marker there, the content is not compared with the
    // generator: after a change to rollout_file or the constants, delete the folder by hand.
    fs::path const complete = result.data / ".complete";
    bool const reuse = fs::exists(complete);
    if (!reuse) {
      fs::remove_all(result.data);
      fs::create_directories(result.data);
    }
    std::string index;
    for (int i = 0; i < kRollouts; ++i) {
      // Spreads the rollouts over 30 day folders, 00 to 29; rollout 31 goes into 01.
      fs::path const path = result.data / "codex-home/sessions/2025/05" / fmt::format("{:02}", i % 30) /
                            fmt::format("rollout-2025-05-07T17-00-00-0199a000-0000-7000-8000-{:012}.jsonl", i);
      if (!reuse) {
        fs::create_directories(path.parent_path());
        if (!write_file(path, rollout_file(i), WriteOptions{.sync = false})) std::abort();
        // Only even rollouts get an entry in the index, so half of them have a thread name there
        // and half do not.
        if (i % 2 == 0) {
          index += to_compact_json(Json{{"id", fmt::format("0199a000-0000-7000-8000-{:012}", i)},
                                        {"thread_name", fmt::format("会话 {}", i)}}) + "\n";
        }
      }
      result.rollouts.push_back(path.string());
      // Measured on disk in both cases, so the total is also right for a reused folder.
      result.bytes += fs::file_size(path);
    }
    if (!reuse) {
      if (!write_file(result.data / "codex-home/session_index.jsonl", index, WriteOptions{.sync = false})) std::abort();
      if (!write_file(complete, "", WriteOptions{.sync = false})) std::abort();
    }
    return result;
  }();
  return made;
}

// Brings the folder back to the state before any import, leaving the rollouts and the index in
// place. Removing something that does not exist is no error, so it also works on a new folder.
void forget_import(Homes const& homes) {
  fs::remove_all(homes.data / "omp-home");
  fs::remove(DataFolderLayout(homes.data).codex_session_migration_marker());
  fs::remove(DataFolderLayout(homes.data).codex_session_migration_failures());
}

void BM_CatRollouts(benchmark::State& state) {
  auto const& data = homes();
  std::vector<char*> argv{const_cast<char*>("cat")};
  // The pointers refer to strings owned by the static Homes, which outlive every spawn. The list
  // has to end with a null pointer.
  for (auto const& file : data.rollouts) argv.push_back(const_cast<char*>(file.c_str()));
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A failed spawn is tested first, so waitpid is not reached without a child. Waiting in each
    // iteration puts cat's whole run inside the measured time.
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes));
}

void BM_ImportEveryRollout(benchmark::State& state) {
  auto const& data = homes();
  for (auto _ : state) {
    // Deleting the previous import's output is kept out of the measured time.
    state.PauseTiming();
    forget_import(data);
    state.ResumeTiming();
    auto const report = run_codex_session_migration(data.data);
    if (report.migrated != kRollouts || !report.warnings.empty()) {
      state.SkipWithError("the import missed rollouts");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes));
}

void BM_RepeatedRunWithEverythingImported(benchmark::State& state) {
  auto const& data = homes();
  // Starts from a clean state whatever an earlier benchmark or run left, then imports once,
  // untimed, so that the loop finds everything in place.
  forget_import(data);
  if (run_codex_session_migration(data.data).migrated != kRollouts) {
    state.SkipWithError("the first import failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Only the marker goes; the imported sessions stay, so the run does its checks again and must
    // report zero migrated.
    fs::remove(DataFolderLayout(data.data).codex_session_migration_marker());
    state.ResumeTiming();
    auto const report = run_codex_session_migration(data.data);
    if (report.migrated != 0 || !report.warnings.empty()) {
      state.SkipWithError("the repeated run changed something");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.bytes));
}

// Wall time is what counts: cat works in a child process, whose processor time is not charged to
// this one. The imports use the same clock so that the figures can be set side by side.
BENCHMARK(BM_CatRollouts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportEveryRollout)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepeatedRunWithEverythingImported)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
