// The task history listing (`pi_session_list`) over a sessions folder of 2,000 session files of about 1 GB in
// all, against `cat` reading the same files in the same run. The files hold what the runtime writes: a header,
// the task link, text messages and two 200 KiB base64 images each (a picture sent by the user and one returned
// by a tool). Both read from the page cache: the folder is generated once and kept between runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sessions/session_listing.h"
#include "support/files.h"
#include "support/json.h"

extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr int kSessionFiles = 2000;
constexpr std::size_t kImageBytes = 200 * 1024;
constexpr int kTextMessages = 50;

std::string image_data(int seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(kImageBytes, 'A');
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(seed);
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = kAlphabet[state % 64];
  }
  return data;
}

std::string session_file(int index) {
  std::string text;
  auto add = [&](Json const& entry) { text += to_compact_json(entry) + "\n"; };
  std::string const id = fmt::format("session-{:05}", index);
  add({{"type", "session"}, {"version", 3}, {"id", id}, {"cwd", "/home/user/project"}, {"timestamp", "2026-01-02T03:04:05.000Z"}});
  add({{"type", "custom"}, {"customType", "orvendale.task"}, {"data", {{"taskId", fmt::format("task-{}", index)}}}, {"id", "c1"}});
  add({{"type", "model_change"}, {"id", "mc1"}, {"model", "openai/gpt-5.2"}});
  add({{"type", "message"}, {"id", "u1"}, {"message", {{"role", "user"}, {"content", Json::array({
      {{"type", "image"}, {"mimeType", "image/png"}, {"data", image_data(index)}},
      {{"type", "text"}, {"text", "请根据这张截图整理本周的工作笔记，并列出需要跟进的事项。"}}})}}}});
  for (int i = 0; i < kTextMessages; ++i) {
    std::string answer;
    while (answer.size() < 2000) answer += "模型的回答 with some ASCII text, 以及更多的中文内容。";
    add({{"type", "message"}, {"id", fmt::format("a{}", i)}, {"parentId", "u1"}, {"timestamp", "2026-01-02T03:04:06.000Z"},
         {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", Json::array({{{"type", "text"}, {"text", answer}}})}}}});
  }
  add({{"type", "message"}, {"id", "t1"}, {"message", {{"role", "toolResult"}, {"toolCallId", "call-1"}, {"toolName", "screenshot"},
      {"isError", false}, {"content", Json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", image_data(-index)}}})}}}});
  return text;
}

struct SessionFolder {
  fs::path folder;
  std::vector<std::string> files;
  std::uint64_t bytes = 0;
};

// Generated once per machine; a folder left complete by an earlier run is reused.
SessionFolder const& session_folder() {
  static SessionFolder const made = [] {
    SessionFolder result;
    result.folder = fs::temp_directory_path() / "orv-bench-session-list";
    fs::path const complete = result.folder / ".complete";
    bool const reuse = fs::exists(complete);
    if (!reuse) {
      fs::remove_all(result.folder);
      fs::create_directories(result.folder);
    }
    for (int i = 0; i < kSessionFiles; ++i) {
      fs::path const path = result.folder / fmt::format("{:02}", i % 40) / fmt::format("session-{:05}.jsonl", i);
      if (!reuse) {
        fs::create_directories(path.parent_path());
        if (!write_file(path, session_file(i), WriteOptions{.sync = false})) std::abort();
      }
      result.files.push_back(path.string());
      result.bytes += fs::file_size(path);
    }
    if (!reuse && !write_file(complete, "", WriteOptions{.sync = false})) std::abort();
    return result;
  }();
  return made;
}

void BM_SessionList(benchmark::State& state) {
  auto const& sessions = session_folder();
  for (auto _ : state) {
    auto const listed = list_session_folder(sessions.folder);
    if (listed.size() != kSessionFiles || listed.front()["preview"].get<std::string>().empty()) {
      state.SkipWithError("the listing missed sessions");
      return;
    }
    benchmark::DoNotOptimize(listed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sessions.bytes));
}

// `cat` of every file into /dev/null: the cost of only reading the same bytes.
void BM_CatSessionFiles(benchmark::State& state) {
  auto const& sessions = session_folder();
  std::vector<char*> argv{const_cast<char*>("cat")};
  for (auto const& file : sessions.files) argv.push_back(const_cast<char*>(file.c_str()));
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sessions.bytes));
}

BENCHMARK(BM_CatSessionFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
