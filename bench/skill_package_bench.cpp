// Packing a skill of 1000 files and about 50 MB into its package, against `tar -czf` of the same folder in
// the same run (gzip's default level is the package's level 6). Aim: within twice the tar figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "skills/skill_package.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 52000;  // 999 of these and the manifest stay under the 50 MB limit

// Text that compresses about as well as source and prose do: words drawn from a small vocabulary.
std::string sample_text(std::mt19937& random, std::size_t size) {
  static constexpr std::string_view kWords[] = {"skill", "render", "table ", "agent", "slide", "the ", "of ",
                                               "font", "\n", "data", "{ }", "value", "run", "()", "page"};
  std::string text;
  text.reserve(size + 16);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (text.size() < size) {
    text += kWords[pick(random)];
    text += fmt::format("{} ", random() % 1000);
  }
  text.resize(size);
  return text;
}

class SkillFolder {
 public:
  SkillFolder() {
    root_ = fs::temp_directory_path() / fmt::format("orv-skill-bench-{}", ::getpid());
    folder_ = root_ / "demo";
    fs::create_directories(folder_);
    std::ofstream(folder_ / "SKILL.md") << "---\nname: demo\ndescription: A benchmark skill\n---\n";
    std::mt19937 random(7);
    for (int i = 1; i < kFiles; ++i) {
      // One level: folders count toward the 1000 entries of the folder check.
      std::ofstream(folder_ / fmt::format("file{:04}.txt", i)) << sample_text(random, kFileBytes);
    }
  }
  ~SkillFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path const& folder() const { return folder_; }
  fs::path const& root() const { return root_; }

 private:
  fs::path root_;
  fs::path folder_;
};

SkillFolder& shared_folder() {
  static SkillFolder folder;
  return folder;
}

void BM_PrepareSkillPackage(benchmark::State& state) {
  auto const& folder = shared_folder().folder();
  std::uint64_t archive_bytes = 0;
  for (auto _ : state) {
    auto package = prepare_skill_package(folder.string());
    if (!package) {
      state.SkipWithError(package.error().c_str());
      return;
    }
    archive_bytes = package->archive_bytes;
    benchmark::DoNotOptimize(package->sha256);
  }
  state.counters["archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
}
BENCHMARK(BM_PrepareSkillPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_TarCzf(benchmark::State& state) {
  auto const& shared = shared_folder();
  auto const output = shared.root() / "tar-out.tar.gz";
  auto const command = fmt::format("tar -czf '{}' -C '{}' demo", output.string(), shared.root().string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tar -czf failed");
      return;
    }
  }
}
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
