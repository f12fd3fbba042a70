// Codex rollouts of the start-up import: the line reader on a file and the whole conversion of its records,
// with the import's real limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "fuzz_support.h"
#include "sessions/codex_conversion.h"
#include "support/files.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static std::filesystem::path const folder = [] {
    char name[] = "/tmp/codex-rollout-fuzz-XXXXXX";
    char const* made = ::mkdtemp(name);
    if (made == nullptr) std::abort();
    return std::filesystem::path(made);
  }();
  std::string_view const text = orv::fuzz::as_text(data, size);
  std::filesystem::path const file = folder / "rollout-2025-01-01T00-00-00-seed.jsonl";
  if (!orv::write_file(file, text, orv::WriteOptions{.sync = false})) return 0;
  auto const records = orv::read_codex_rollout(file);
  auto const parsed = orv::parse_codex_rollout_text(text);
  // The file reader and the text reader take the same lines, and the planning read of the first lines finds
  // the id that the whole file gives.
  ORV_FUZZ_CHECK(records ? records->size() == parsed.size() : parsed.empty());
  ORV_FUZZ_CHECK(orv::peek_codex_session_id(file) == orv::codex_rollout_session_id(parsed, file));
  auto const lines = orv::convert_codex_records(
      parsed, orv::CodexConversionInput{.source_path = file, .workspace = folder / "workspace", .index_title = {}});
  if (lines) {
    ORV_FUZZ_CHECK(lines->size() >= 3);
    for (auto const& line : *lines) ORV_FUZZ_CHECK(orv::parse_json(line).has_value());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder / "workspace", ignored);
  return 0;
}
