#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skill_package.h"

// The reader of downloaded skill packages (gzip and tar through libarchive, our own entry checks and
// writing) on one package file, unpacked into a fresh folder that is removed afterwards.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  namespace fs = std::filesystem;
  static fs::path const base = fs::temp_directory_path() / ("orv-skill-package-fuzz-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(base, ignored);
  fs::create_directories(base / "out", ignored);
  auto const package = base / "package.tar.gz";
  std::ofstream(package, std::ios::binary).write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
  (void)orv::extract_public_skill_package(package, base / "out", "demo");
  fs::remove_all(base, ignored);
  return 0;
}
