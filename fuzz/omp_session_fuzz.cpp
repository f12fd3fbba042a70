// Title-first session files of older installations, converted at start-up with the migration's real limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "sessions/omp_session_migration.h"
#include "support/files.h"

// Hands each input to the converter through a real file, as it takes a path; the result is
// dropped, so only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static std::filesystem::path const folder = [] {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char name[] = "/tmp/omp-session-fuzz-XXXXXX";
    char const* made = ::mkdtemp(name);
    if (made == nullptr) std::abort();
    return std::filesystem::path(made);
  }();
  std::filesystem::path const file = folder / "s.jsonl";
  if (!orv::write_file(file, std::string_view(reinterpret_cast<char const*>(data), size), orv::WriteOptions{.sync = false})) {
    return 0;
  }
  (void)orv::convert_omp_session(file);
  std::error_code ignored;
  // The folder outlives this call, so files left beside s.jsonl would still be there for the next
  // input.
  for (auto const& entry : std::filesystem::directory_iterator(folder, ignored)) std::filesystem::remove(entry.path(), ignored);
  return 0;
}
