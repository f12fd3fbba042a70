// The walk of the sessions folder that every image history sync makes (`collect_session_files`), over a tree
// of 20,000 entries (200 folders of 99 files, a third of them session files), against `find` listing the same
// tree into /dev/null in the same run. The tree is generated once and kept between runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "images/image_session_metadata.h"
#include "support/files.h"

extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 99;  // with the folders themselves: 20,000 entries, the walk's limit

fs::path const& session_tree() {
  static fs::path const made = [] {
    fs::path const folder = fs::temp_directory_path() / "orv-bench-image-session-walk";
    fs::path const complete = fs::temp_directory_path() / "orv-bench-image-session-walk.complete";
    if (fs::exists(complete)) return folder;
    fs::remove_all(folder);
    for (int f = 0; f < kFolders; ++f) {
      fs::path const sub = folder / fmt::format("{:03}", f);
      fs::create_directories(sub);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::string const name = i % 3 == 0 ? fmt::format("s_{:08}-0000-4000-8000-000000000000.jsonl", f * 1000 + i)
                                            : fmt::format("attachment-{}.bin", i);
        if (!write_file(sub / name, "", WriteOptions{.sync = false})) std::abort();
      }
    }
    if (!write_file(complete, "", WriteOptions{.sync = false})) std::abort();
    return folder;
  }();
  return made;
}

void BM_CollectSessionFiles(benchmark::State& state) {
  fs::path const& tree = session_tree();
  for (auto _ : state) {
    std::vector<fs::path> files;
    std::size_t counter = 0;
    if (!collect_session_files(tree, files, counter) || counter != 20'000) {
      state.SkipWithError("the walk failed or missed entries");
      return;
    }
    benchmark::DoNotOptimize(files.data());
  }
  state.SetItemsProcessed(state.iterations() * 20'000);
}

void BM_FindSessionTree(benchmark::State& state) {
  fs::path const& tree = session_tree();
  std::vector<char*> argv{const_cast<char*>("find"), const_cast<char*>(tree.c_str()), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("find failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 20'000);
}

BENCHMARK(BM_FindSessionTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectSessionFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
