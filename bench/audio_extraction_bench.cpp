// Audio extraction for local transcription: a 10-minute 48 kHz stereo Opus WebM to a 16 kHz mono WAV
// (`extract_video_file_to_wav`), against `ffmpeg -i in.webm -ac 1 -ar 16000 out.wav` of the same file in the
// same run. The input is made once with ffmpeg and kept between runs.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/audio_extraction.h"

extern char** environ;

namespace orv {
namespace {

namespace fs = std::filesystem;

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path const& input() {
  static fs::path const made = [] {
    fs::path const path = fs::temp_directory_path() / "orv-bench-audio-10min.webm";
    if (!fs::exists(path) &&
        !run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000:duration=600", "-f", "lavfi", "-i",
              "sine=frequency=660:sample_rate=48000:duration=600", "-filter_complex", "[0:a][1:a]amerge=inputs=2",
              "-c:a", "libopus", "-b:a", "96k", path.string()})) {
      std::abort();
    }
    return path;
  }();
  return made;
}

fs::path output() { return fs::temp_directory_path() / "orv-bench-audio-out.wav"; }

void BM_FfmpegToWav(benchmark::State& state) {
  for (auto _ : state) {
    if (!run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", input().string(), "-ac", "1", "-ar", "16000",
              output().string()})) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
}

void BM_ExtractToWav(benchmark::State& state) {
  std::atomic<bool> const cancel{false};
  for (auto _ : state) {
    if (!extract_video_file_to_wav(input(), "webm", output(), cancel)) {
      state.SkipWithError("the extraction failed");
      return;
    }
  }
}

BENCHMARK(BM_FfmpegToWav)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
