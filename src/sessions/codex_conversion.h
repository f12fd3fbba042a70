#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/codex_content.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// Codex and interpreter rollouts: one JSON record per line ({"timestamp", "type", "payload"}), converted once
// into a Pi session file in the sessions folder's `.codex-imported`.
inline constexpr std::uint64_t kMaxCodexRolloutBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kCodexRolloutBufferBytes = 8 * 1024;
inline constexpr std::size_t kMaxCodexSessionIdBytes = 128;
inline constexpr std::string_view kCodexDefaultTitle = "旧版 Codex 对话";
inline constexpr std::string_view kCodexImportSource = "codex";
inline constexpr std::string_view kCodexStagingSuffix = ".staging";

// A rollout file read whole (at most 256 MiB), with the readable padding after its text that simdjson reads
// past the end of a line.
class CodexRolloutText {
 public:
  CodexRolloutText() = default;
  explicit CodexRolloutText(std::string_view text);
  std::string_view text() const { return std::string_view(bytes_.data(), size_); }

 private:
  friend Result<CodexRolloutText> read_codex_rollout_text(std::filesystem::path const& path);
  std::string bytes_;  // the text, then the padding
  std::size_t size_ = 0;
};
// A file over 256 MiB, or one that cannot be read: one text.
Result<CodexRolloutText> read_codex_rollout_text(std::filesystem::path const& path);

// What the conversion, the import and the title repair need from a whole rollout before its records are
// converted one by one; gathered in one walk over the records.
struct CodexRolloutFacts {
  std::size_t records = 0;  // JSON object lines; none: the rollout is empty or damaged
  std::optional<std::string> session_id;  // as codex_rollout_session_id gives it
  // Of the first "session_meta" record's payload: the text "cwd" (empty when none) and the start time
  // (nothing: no payload, or none usable).
  std::string source_cwd;
  std::optional<std::int64_t> start_millis;
  SeenResponseItems seen;
  CodexTitleFacts titles;
};
CodexRolloutFacts scan_codex_rollout(CodexRolloutText const& text, std::filesystem::path const& path);

// The session id as scan_codex_rollout would give it, from the file's first lines only: it reads until the
// first "session_meta" record. Nothing when the file cannot be read or there is no id. For planning work
// ahead of the full read, never instead of it (the file may change in between).
std::optional<std::string> peek_codex_session_id(std::filesystem::path const& path);

// The JSON objects among the lines of a rollout, in file order; lines that are not UTF-8 or not one JSON
// object are passed over. A file over 256 MiB, one that cannot be read, or one without any object: one text.
Result<std::vector<Json>> read_codex_rollout(std::filesystem::path const& path);
// The same rule on text already read (the fuzz target and the converter's tests).
std::vector<Json> parse_codex_rollout_text(std::string_view text);

// The id of the first "session_meta" record: its payload's "id" or "session_id", else the file stem after its
// last "-". Nothing without such a record or payload. The text is returned as found, even empty.
std::optional<std::string> codex_rollout_session_id(std::vector<Json> const& records,
                                                    std::filesystem::path const& path);
// At most 128 bytes of ASCII letters, digits and "-", and not empty: an empty id would name the file
// "codex-.jsonl" and make the shared import folder itself a session's workspace.
bool is_usable_codex_session_id(std::string_view id);

// Milliseconds since 1970 of a record time: RFC 3339 text ("T", "t" or a space between date and time), or an
// integer (below 10,000,000,000 seconds, else milliseconds). `value` null (absent), anything else, or seconds
// whose milliseconds do not fit: the fallback.
std::int64_t codex_timestamp_millis(Json const* value, std::int64_t fallback);
// "2025-05-07T17:24:21.123Z"; a time outside the years 0 to 9999 is written "1970-01-01T00:00:00.000Z".
std::string format_rfc3339_millis(std::int64_t millis);

// What the per-file conversion needs beyond the records.
struct CodexConversionInput {
  std::filesystem::path source_path;
  std::filesystem::path workspace;  // used (and created) when the recorded cwd is no folder
  std::optional<std::string> index_title;
  std::int64_t start_fallback_millis = 0;  // the rollout's modification time
};

// The Pi session file of one rollout: its lines, each with its line end. Creates the workspace when it is
// used. Every record is read from its parsed line and written straight as text.
Result<std::string> convert_codex_rollout_text(CodexRolloutText const& text, CodexRolloutFacts const& facts,
                                               CodexConversionInput const& input);
// The same for records already parsed, as lines without line ends (the tests and the fuzz target).
Result<std::vector<std::string>> convert_codex_records(std::vector<Json> const& records,
                                                       CodexConversionInput const& input);

// Converts the rollout at `source` into the Pi session file `target` (published through "<target>.staging").
Status convert_codex_rollout(std::filesystem::path const& source, std::filesystem::path const& target,
                             std::filesystem::path const& workspace, std::optional<std::string> const& index_title);
// How the converted file reaches `target`:
// - AfterEachFile: the staging file is flushed, renamed over `target`, and the folder flushed.
// - ByCaller: the same without the folder flush; the caller flushes the folder once for many files.
// - StagedForCaller: only written to "<target>.staging", not flushed and not renamed: the caller flushes the
//   data of many staging files at once and then publishes them (publish_codex_staging_file).
enum class CodexFolderSync { AfterEachFile, ByCaller, StagedForCaller };
// The same for a rollout already read and scanned (the import reads each rollout once).
Status convert_codex_rollout_file(CodexRolloutText const& text, CodexRolloutFacts const& facts,
                                  std::filesystem::path const& source, std::filesystem::path const& target,
                                  std::filesystem::path const& workspace, std::optional<std::string> const& index_title,
                                  CodexFolderSync folder_sync = CodexFolderSync::AfterEachFile);
// "<target>.staging", where a conversion stages its file.
std::filesystem::path codex_staging_path(std::filesystem::path const& target);
// Renames the staging file of StagedForCaller over `target` through file_operations(); the caller has made
// its data durable first. The staging file is removed when the rename fails.
Status publish_codex_staging_file(std::filesystem::path const& target);

}  // namespace orv
