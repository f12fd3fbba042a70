#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// An imported Codex session keeps its title current: at each import run the title of the rollout is written
// into the imported file where it differs. Header-first files (the converter's) carry it in the header's
// "title" and the last "session_info" record; title-first files (older imports) in lines 1 and 2. A file is
// only ever replaced through "<F>.title-staging" and "<F>.title-backup", so the old file, the new file or the
// backup is always in place; a backup left by an interrupted repair is settled first.
inline constexpr std::string_view kTitleStagingExtension = "jsonl.title-staging";
inline constexpr std::string_view kTitleBackupExtension = "jsonl.title-backup";
inline constexpr std::string_view kTitleRecordPrefix = "session-title-";

enum class TitleRepairOutcome {
  Current,      // nothing to change
  Rewritten,    // the new title was written
  UserRenamed,  // the last name record is not one the import wrote: the user's name stays
  OtherSource,  // the file's import record names another rollout: left alone
};

struct TitleRepairOptions {
  // The rollout the file is expected to come from (its "foreign_session_import" "sourcePath").
  std::optional<std::string> expected_source;
};

Result<TitleRepairOutcome> repair_imported_session_title(std::filesystem::path const& file, std::string_view title,
                                                         TitleRepairOptions const& options);
// Success whether changed or already current, or one finished text.
Status repair_imported_session_title(std::filesystem::path const& file, std::string_view title);

// What an interrupted repair of `file` left: the staging file goes; the backup goes back in place of a
// missing file, or away when the file is there. Runs before anyone decides from the file's absence that a
// session was never imported. The failure is the repair's own text of step 1.
Status settle_title_repair(std::filesystem::path const& file);
// settle_title_repair for every file of `folder` with a staging or backup sibling; the texts of those that
// could not be settled, each after the file's path and "：".
std::vector<std::string> settle_title_repairs(std::filesystem::path const& folder);

// The "sourcePath" of the file's first "foreign_session_import" record; nothing when there is none or the file
// cannot be read.
std::optional<std::string> imported_session_source(std::filesystem::path const& file);

}  // namespace orv
