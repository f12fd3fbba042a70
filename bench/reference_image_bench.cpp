// Optimising a 6000 × 4000 JPEG reference (decode, Lanczos3 to fit 2048 × 2048, JPEG at quality 85) against
// ImageMagick's `convert -resize 2048x2048 -quality 85` of the same file, in one run. Compared in wall time:
// ImageMagick works in a child and on several threads. Its CPU time (the children's) is the counter
// `child_cpu_ms`, to compare with the CPU column of the optimiser, which works on one thread. Aim: within 3×.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "support/files.h"
#include "support/process.h"
#include "workspace/reference_image.h"
#include "workspace/reference_image_codecs.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// A photograph-like picture: smooth gradients with fine noise, saved as a JPEG at quality 90. Removed at exit.
class Photo {
 public:
  Photo() {
    std::string pattern = (fs::temp_directory_path() / "reference-image-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    DecodedPicture image{6000, 4000, 3, {}};
    image.pixels.resize(std::size_t{6000} * 4000 * 3);
    std::uint32_t state = 2463534242u;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::uint8_t* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 3;
        int const noise = static_cast<int>(state % 17) - 8;
        p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / image.width) + noise, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / image.height) + noise, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>((x ^ y) & 0xFF) / 2 + 64 + noise, 0, 255));
      }
    }
    bytes_ = encode_jpeg(image, 90).value();
    if (!write_file(path(), bytes_, {.sync = false})) std::abort();
  }
  ~Photo() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path path() const { return root_ / "photo.jpg"; }
  fs::path output() const { return root_ / "convert.jpg"; }
  std::string const& bytes() const { return bytes_; }

 private:
  fs::path root_;
  std::string bytes_;
};

Photo& photo() {
  static Photo instance;
  return instance;
}

void BM_OptimizeReferenceImage(benchmark::State& state) {
  std::string const& bytes = photo().bytes();
  for (auto _ : state) {
    auto optimized = optimize_reference_image(bytes, ReferenceImageFormat::kJpeg, false);
    if (!optimized) state.SkipWithError(optimized.error().c_str());
    benchmark::DoNotOptimize(optimized);
  }
  state.counters["input_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void BM_ImageMagickConvert(benchmark::State& state) {
  SpawnOptions options;
  options.executable = "convert";
  options.arguments = {photo().path().string(), "-resize", "2048x2048", "-quality", "85", photo().output().string()};
  options.stdin_mode = StdioMode::Null;
  auto children_cpu_ms = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  };
  double const before = children_cpu_ms();
  for (auto _ : state) {
    auto run = run_and_capture(options, {}, std::chrono::seconds(120));
    if (!run || run->status.code != 0) state.SkipWithError("convert failed");
  }
  state.counters["child_cpu_ms"] = (children_cpu_ms() - before) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

BENCHMARK(BM_OptimizeReferenceImage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ImageMagickConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
