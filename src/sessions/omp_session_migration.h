#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

class AppHandle;

// Older installations kept sessions in the OMP title-first form (a title record, then the session header).
// Once per installation, at start-up, every such file below the sessions folder is rewritten in place into the
// Pi form; its old bytes stay beside it in the ".jsonl.omp-legacy" backup.
inline constexpr std::string_view kOmpMigrationMarkerContent = "legacy OMP title-first sessions -> Pi sessions\n";
inline constexpr std::string_view kOmpTitleSource = "legacy-omp";
inline constexpr std::string_view kOmpNameEntryPrefix = "omp-title-";

struct SessionMigrationReport {
  std::vector<std::string> warnings;
  std::uint64_t migrated = 0;
};

// The limits of the migration (lowered by tests) and a hook for tests between staging and the comparison.
struct OmpMigrationOptions {
  std::size_t max_header_line_bytes = 1024 * 1024;  // with its line ending
  std::uint64_t max_file_bytes = 256ull * 1024 * 1024;
  std::size_t max_candidates = 20'000;
  std::function<void(std::filesystem::path const& session_file)> after_staging;
};

// Converts the title-first files below {app data}/omp-home/sessions unless the marker says it was done.
// Never fails: everything that goes wrong is a warning of the report.
SessionMigrationReport migrate_omp_sessions(AppHandle& app);
SessionMigrationReport migrate_omp_sessions_in(std::filesystem::path const& app_data_dir,
                                               OmpMigrationOptions const& options = {});

// Appends every file below `folder` (links skipped, depth first) whose extension is exactly "jsonl"; a
// warning ends the scan (an unreadable entry, or more than max_candidates files: the one over stays listed).
std::optional<std::string> collect_omp_session_files(std::filesystem::path const& folder,
                                                     std::vector<std::filesystem::path>& paths,
                                                     std::size_t max_candidates = 20'000);

// true: rewritten in the Pi form; false: not a title-first file, left alone; or one error text.
Result<bool> convert_omp_session(std::filesystem::path const& path, OmpMigrationOptions const& options = {});

// The backup path: an existing backup must hold exactly `old_content`; a missing one is written whole into a
// staged sibling (temporary_sibling_path) and appears by a rename that never replaces.
Result<std::filesystem::path> ensure_omp_backup(std::filesystem::path const& path, std::string_view old_content);

// Moves the staging file over the session file. When the rename fails, the session file is deleted and the
// rename tried once more; when that fails too, the old content goes back to the session's path (created
// exclusively) and the staging file is deleted, so the session never vanishes; only when the restore fails as
// well does the staging file stay, and the error names it. The staging file is gone after every other failure.
// Between the delete and the end, the old file keeps a second name as a backup sibling, so that a crash there
// leaves it for the next start to put back (sweep_session_temporaries); it stays with the staging file.
Status publish_converted_session(std::filesystem::path const& path, std::filesystem::path const& staging,
                                 std::string_view old_content);

}  // namespace orv
