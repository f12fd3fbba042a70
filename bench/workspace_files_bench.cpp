// Listing a project whose node_modules and .git hold 100,000 files against the same project without them,
// in one run: the skipped folders must cost (almost) nothing. Aim: within 1.2x.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/files.h"
#include "workspace/workspace_commands.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr int kProjectFiles = 600;      // below the listing cap, so the whole project is walked
constexpr int kDependencyFiles = 100'000;

void touch(fs::path const& path) {
  fs::create_directories(path.parent_path());
  if (!write_file(path, "", {.sync = false})) std::abort();
}

// Two copies of one project in a temporary folder: "plain", and "heavy" with 100,000 files spread over
// node_modules and .git. Removed at exit.
class Projects {
 public:
  Projects() {
    std::string pattern = (fs::temp_directory_path() / "workspace-files-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (auto const& project : {plain(), heavy()}) {
      for (int i = 0; i < kProjectFiles; ++i) touch(project / fmt::format("src/m{}/file{}.ts", i % 20, i));
    }
    for (int i = 0; i < kDependencyFiles; ++i) {
      auto const folder = i % 2 == 0 ? fmt::format("node_modules/pkg{}/lib", i % 500) : fmt::format(".git/objects/{:02x}", i % 256);
      touch(heavy() / folder / fmt::format("f{}", i));
    }
  }
  ~Projects() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path plain() const { return root_ / "plain"; }
  fs::path heavy() const { return root_ / "heavy"; }

 private:
  fs::path root_;
};

Projects& projects() {
  static Projects instance;
  return instance;
}

void list(benchmark::State& state, fs::path const& project) {
  for (auto _ : state) {
    auto files = list_workspace_files(project.string());
    if (!files || files->size() != kProjectFiles) {
      state.SkipWithError("unexpected listing");
      return;
    }
    benchmark::DoNotOptimize(files);
  }
}

void BM_ListProjectWithoutDependencyFolders(benchmark::State& state) { list(state, projects().plain()); }
void BM_ListProjectWithDependencyFolders(benchmark::State& state) { list(state, projects().heavy()); }

BENCHMARK(BM_ListProjectWithoutDependencyFolders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListProjectWithDependencyFolders)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
