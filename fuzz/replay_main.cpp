// Replays saved inputs through the fuzz targets without a fuzzer: `fuzz_replay <target> <path>...` hands
// every file named on the command line and every regular file under each folder named there (missing paths
// are skipped) to the named target's entry once. A crash or a sanitizer report ends the process with its
// failure, the input named just before, so a regression in any committed corpus or crash input fails the
// test run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "replay_targets.h"

namespace {

// An input larger than this is a mistake in the corpus, not a test case (the fuzzer's own cap is far lower).
constexpr std::uintmax_t kMaxInputBytes = 16 * 1024 * 1024;

std::vector<std::filesystem::path> inputs_under(std::filesystem::path const& path, bool& failed) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return {path};
  if (!std::filesystem::is_directory(path, error)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(path, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && !it->path().filename().string().starts_with('.')) {
      files.push_back(it->path());
    }
  }
  if (error) {
    std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), error.message().c_str());
    failed = true;
  }
  std::sort(files.begin(), files.end());
  return files;
}

orv::fuzz::ReplayTarget const* replay_target_named(std::string_view name) {
  for (auto const& target : orv::fuzz::replay_targets()) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
    return 2;
  }
  auto const* target = replay_target_named(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "unknown fuzz target: %s\n", argv[1]);
    return 2;
  }
  if (target->initialize != nullptr) target->initialize(&argc, &argv);
  bool failed = false;
  std::size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    for (auto const& path : inputs_under(argv[i], failed)) {
      std::error_code error;
      auto const size = std::filesystem::file_size(path, error);
      if (error || size > kMaxInputBytes) {
        std::fprintf(stderr, "cannot replay %s: %s\n", path.c_str(), error ? error.message().c_str() : "too large");
        failed = true;
        continue;
      }
      std::ifstream file(path, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (!file.eof() && file.fail()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        failed = true;
        continue;
      }
      std::fprintf(stderr, "replaying %s\n", path.c_str());
      // A copy of exactly `size` bytes on the heap, so reading past the input is caught by the sanitizer.
      auto* copy = new std::uint8_t[bytes.size()];
      std::copy(bytes.begin(), bytes.end(), copy);
      target->test_one_input(copy, bytes.size());
      delete[] copy;
      ++replayed;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", replayed);
  if (replayed == 0) {
    std::fprintf(stderr, "no input found: a target needs at least one seed\n");
    return 1;
  }
  return failed ? 1 : 0;
}
