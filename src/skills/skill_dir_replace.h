#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/result.h"

namespace orv {

// Pauses between attempts; tests pass one that records instead of sleeping.
using SkillReplaceSleeper = std::function<void(std::chrono::milliseconds)>;

// Swaps the prepared folder `source` into place as `target`: the installed folder moves aside to a backup
// sibling, `source` is renamed onto `target`, the backup goes back when that rename fails and is deleted
// after success. Up to three attempts, 200 ms and then 400 ms apart; the last attempt's text is the failure.
// A reader of the skills folder sees the old folder, the new one or (between the renames) nothing. Renames go
// through file_operations().
Status replace_skill_dir(std::filesystem::path const& source, std::filesystem::path const& target,
                         SkillReplaceSleeper const& sleep = {});

// "<target name>.orvendale-backup" beside `target`. Not dot-named, so a leftover stays visible; the skill
// listings and the agent runtime skip such names.
std::filesystem::path skill_backup_path(std::filesystem::path const& target);
// "<target name>.orvendale-backup-<pid>-<ns since the epoch>", for when the plain backup cannot be removed.
std::filesystem::path skill_unique_backup_path(std::filesystem::path const& target);

// Deletes `path` with everything in it without following any link: a link (also a link to a folder) is
// removed itself, never what it points to. A missing path is no failure. Files are removed through
// file_operations().
Status remove_skill_tree(std::filesystem::path const& path);

}  // namespace orv
