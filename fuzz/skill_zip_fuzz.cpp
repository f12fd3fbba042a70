#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills/skill_zip_import.h"

// The personal skill archive reader (libzip for the format, our own name, link and size checks and writing)
// on one archive file, unpacked into a fresh folder that is removed afterwards.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  namespace fs = std::filesystem;
  static fs::path const base = fs::temp_directory_path() / ("orv-skill-zip-fuzz-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(base, ignored);
  fs::create_directories(base, ignored);
  auto const archive = base / "skill.zip";
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
  (void)orv::import_skill_zip(archive, base / "out");
  fs::remove_all(base, ignored);
  return 0;
}
