// Replays saved inputs through one fuzz target without a fuzzer: every file named on the command line and
// every regular file under each folder named there (missing paths are skipped) is handed to
// LLVMFuzzerTestOneInput once. A crash or a sanitizer report ends the process with its failure, the input
// named just before, so a regression in any committed corpus or crash input fails the test run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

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

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  bool failed = false;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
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
      LLVMFuzzerTestOneInput(copy, bytes.size());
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
