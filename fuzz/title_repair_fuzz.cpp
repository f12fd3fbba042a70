// Imported session files whose title the start-up import repairs: both layouts, with the repair's real limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "fuzz_support.h"
#include "sessions/title_repair.h"
#include "support/files.h"

// Writes the input bytes to one session file, runs the title repair over it and, when that call
// reports a rewrite, runs it again with the same title and source to check that the result
// settles. The source lookup then reads whatever the repair left on disk.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static std::filesystem::path const folder = [] {
    char name[] = "/tmp/title-repair-fuzz-XXXXXX";
    char const* made = ::mkdtemp(name);
    if (made == nullptr) std::abort();
    return std::filesystem::path(made);
  }();
  std::filesystem::path const file = folder / "codex-s.jsonl";
  if (!orv::write_file(file, orv::fuzz::as_text(data, size), orv::WriteOptions{.sync = false})) return 0;
  auto const first = orv::repair_imported_session_title(file, "Title\nof the session", {.expected_source = "/r.jsonl"});
  if (first && *first == orv::TitleRepairOutcome::Rewritten) {
    // A rewritten file is current for the same title.
    auto const second = orv::repair_imported_session_title(file, "Title\nof the session", {.expected_source = "/r.jsonl"});
    ORV_FUZZ_CHECK(second && *second == orv::TitleRepairOutcome::Current);
  }
  (void)orv::imported_session_source(file);
  // Empties the folder but keeps it, because the static path made for the first input serves every
  // later one.
  std::error_code ignored;
  for (auto const& entry : std::filesystem::directory_iterator(folder, ignored)) std::filesystem::remove(entry.path(), ignored);
  return 0;
}
