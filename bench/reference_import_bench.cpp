// Importing one 500 MB presentation into a project against `cp` of the same file, in one run: the import is a
// staged copy made by the kernel, so it should cost about what `cp` costs. Aim: within 1.5x.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "support/files.h"
#include "support/process.h"
#include "workspace/reference_import.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSourceBytes = 500 * 1024 * 1024;

// One 500 MB source of incompressible bytes and an empty project in a temporary folder, removed at exit.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "reference-import-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(project());
    std::string block(1024 * 1024, '\0');
    std::mt19937_64 random(42);
    UniqueFd out(::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    for (std::size_t written = 0; written < kSourceBytes; written += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        auto const value = random();
        std::memcpy(block.data() + i, &value, 8);
      }
      if (!write_all(out.get(), block)) std::abort();
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path source() const { return root_ / "deck.pptx"; }
  fs::path project() const { return root_ / "project"; }
  fs::path copy_target() const { return root_ / "copy.pptx"; }

 private:
  fs::path root_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_ImportReference(benchmark::State& state) {
  auto const& files = fixture();
  for (auto _ : state) {
    auto imported = import_reference_sources(files.project().string(), {files.source().string()});
    if (!imported) {
      state.SkipWithError(imported.error().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove_all(files.project() / ".orvendale");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSourceBytes));
}

void BM_CpCommand(benchmark::State& state) {
  auto const& files = fixture();
  for (auto _ : state) {
    SpawnOptions options{.executable = "cp", .arguments = {files.source().string(), files.copy_target().string()}};
    auto copied = run_and_capture(options);
    if (!copied || !copied->status.success()) {
      state.SkipWithError("cp failed");
      return;
    }
    state.PauseTiming();
    fs::remove(files.copy_target());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSourceBytes));
}

BENCHMARK(BM_CpCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ImportReference)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
