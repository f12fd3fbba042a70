#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/result.h"

namespace orv {

// Pauses between attempts; tests pass one that records instead of sleeping.
using SkillReplaceSleeper = std::function<void(std::chrono::milliseconds)>;

// Swaps the prepared folder `source` into place as `target`. Where the file system can exchange two
// entries (renameat2 RENAME_EXCHANGE), an installed folder and `source` trade names in one step and the old
// folder, then under `source`'s name, is deleted: a reader, and a kill at any moment, finds the old folder
// or the new one. Elsewhere the installed folder moves aside to a backup sibling, `source` is renamed onto
// `target`, the backup goes back when that rename fails and is deleted after success; between the renames
// the name stands empty, and recover_skill_folders puts a backup left there back. Up to three attempts,
// 200 ms and then 400 ms apart; the last attempt's text is the failure. Renames and exchanges go through
// file_operations().
Status replace_skill_dir(std::filesystem::path const& source, std::filesystem::path const& target,
                         SkillReplaceSleeper const& sleep = {});

// "<target name>.orvendale-backup" beside `target`. Not dot-named, so a leftover stays visible; the skill
// listings and the agent runtime skip such names.
std::filesystem::path skill_backup_path(std::filesystem::path const& target);
// "<target name>.orvendale-backup-<pid>-<ns since the epoch>", for when the plain backup cannot be removed.
std::filesystem::path skill_unique_backup_path(std::filesystem::path const& target);

// What interrupted installs left in the skills folder, tidied at start-up before anything reads it: a backup
// whose installed folder is missing goes back under its name (the newest, when there are several), backups
// beside an installed folder are deleted, and staging entries that no running install can own are deleted
// (".market-<id>-<pid>" and its ".tar.gz", ".upload-<name>-<pid>-<ms>" of a process that no longer runs,
// the built-in sync's ".orvendale-builtin-<name>.staging" and a connector's "<name>.orvendale-staging"). Only at
// start-up, before any install can run. Failures are ignored: best effort.
void recover_skill_folders(std::filesystem::path const& skills);

// Deletes `path` with everything in it without following any link: a link (also a link to a folder) is
// removed itself, never what it points to. A missing path is no failure. Files are removed through
// file_operations().
Status remove_skill_tree(std::filesystem::path const& path);

}  // namespace orv
