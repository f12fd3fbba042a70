// Installing a personal skill from a 50 MB zip of 1000 files (unpack, checks, copy into place, marker,
// rename) against `unzip -q` of the same archive in the same run. Aim: within twice the unzip figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "host/headless_app.h"
#include "skills/personal_skill_install.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Measures how long the install job takes to unpack a generated archive, next to the `unzip`
// command on the same file. The archive is built once, on the first call of shared_archive(),
// which both benchmarks make before their timed loops. What they unpack goes under the archive's
// root folder and is deleted with the clock paused, so an iteration starts without the previous
// one's files. The root itself goes when the static object is destroyed at exit.
constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 52000;  // stored: 999 of these and the manifest make an archive under 50 MB

class SkillArchive {
 public:
  SkillArchive() {
    root_ = fs::temp_directory_path() / fmt::format("orv-skill-zip-bench-{}", ::getpid());
    auto const source = root_ / "source/demo";
    fs::create_directories(source);
    std::ofstream(source / "SKILL.md") << "---\nname: demo\ndescription: A benchmark skill\n---\n";
    // A fixed seed gives the same file contents on every run, so results of separate runs stay
    // comparable.
    std::mt19937 random(7);
    std::string text(kFileBytes, ' ');
    // Starts at 1 because SKILL.md already counts as one of the kFiles entries.
    for (int i = 1; i < kFiles; ++i) {
      for (auto& c : text) c = static_cast<char>('a' + random() % 26);
      std::ofstream(source / fmt::format("file{:04}.txt", i)) << text;
    }
    archive_ = root_ / "demo.zip";
    // Stored entries: the archive is as large as its content, about 50 MB.
    auto const command = fmt::format(
        "cd '{}' && python3 -c \"import os, zipfile; z = zipfile.ZipFile('{}', 'w', zipfile.ZIP_STORED); "
        "[z.write(os.path.join('demo', n)) for n in sorted(os.listdir('demo'))]; z.close()\"",
        (root_ / "source").string(), archive_.string());
    // A non-zero exit, for example without python3 installed, leaves ok_ false, and the benchmarks
    // then skip with an error.
    ok_ = std::system(command.c_str()) == 0;
  }
  ~SkillArchive() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool ok() const { return ok_; }
  fs::path const& root() const { return root_; }
  fs::path const& archive() const { return archive_; }

 private:
  fs::path root_;
  fs::path archive_;
  bool ok_ = false;
};

SkillArchive& shared_archive() {
  static SkillArchive archive;
  return archive;
}

void BM_InstallSkillZip(benchmark::State& state) {
  auto const& shared = shared_archive();
  if (!shared.ok()) {
    state.SkipWithError("could not build the archive");
    return;
  }
  HeadlessApp app(HeadlessApp::Paths{shared.root() / "data", shared.root() / "logs", shared.root() / "res"});
  auto const installed = shared.root() / "data/omp-home/skills/demo";
  for (auto _ : state) {
    auto result = install_skill_job(app, shared.archive().string(), PersonalCapabilityType::Skill);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    // Deleting 1000 files is not part of an install, and leaving them would make the next
    // iteration meet an existing skill.
    state.PauseTiming();
    fs::remove_all(installed);
    state.ResumeTiming();
  }
  // Decimal megabytes: 999 * 52000 bytes is 51.9 MB here, though 49.5 MiB.
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(shared.archive())) / 1e6;
}
BENCHMARK(BM_InstallSkillZip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_UnzipQ(benchmark::State& state) {
  auto const& shared = shared_archive();
  if (!shared.ok()) {
    state.SkipWithError("could not build the archive");
    return;
  }
  auto const output = shared.root() / "unzip-out";
  auto const command = fmt::format("unzip -q -o '{}' -d '{}'", shared.archive().string(), output.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("unzip -q failed");
      return;
    }
    state.PauseTiming();
    fs::remove_all(output);
    state.ResumeTiming();
  }
}
// Wall time is needed because unzip works in a child process, whose CPU time the benchmark's own
// clock does not count.
BENCHMARK(BM_UnzipQ)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
