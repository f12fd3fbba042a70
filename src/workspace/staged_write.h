#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace orv {

// Replacing a file as a whole: the new content is written completely and flushed into a hidden sibling
// first, the old file gets a second name as a hidden backup (a hard link, else a copy: the old content is
// never held by the backup alone), the sibling is renamed over the target in one step, the folder is
// flushed and the backup is deleted. A kill at any moment leaves the old or the new content under the
// target's name. The siblings lie in the target's folder, so every rename stays on one volume. Every file
// operation goes through file_operations(), so tests can make it fail. Takes no lock: concurrent writes of
// one target are ordered by their callers.

// temporary_sibling_path (support/files.h), the one naming of such siblings: ".<name>.orvendale-<suffix>-<uuid v4>"
// with `suffix` "staged" or "backup". Only a failing random source can fail it, which ends the process.
std::filesystem::path staged_sibling_path(std::filesystem::path const& target, std::string_view suffix);

// Makes `bytes` the whole content of `target`. A failed write leaves the target untouched.
Status write_file_staged(std::filesystem::path const& target, std::string_view bytes);
// Makes `target` a copy of the existing file `source`.
Status copy_file_staged(std::filesystem::path const& source, std::filesystem::path const& target);
// Moves the completely written `staged` file onto `target` with a backup made first; the staged file and the
// backup are gone afterwards in every case but a crash.
Status commit_staged_file(std::filesystem::path const& staged, std::filesystem::path const& target);

// When this process started (its first file time): siblings older than this belong to no write in progress.
std::filesystem::file_time_type staged_write_process_start();

// Tidies what an interrupted staged write left in `folder` (for every target, or only for the target named
// `name`): a target missing beside its backup gets the newest backup back; staged and backup siblings last
// changed before `older_than` are then removed. Failures are ignored: this is best effort.
void recover_staged_writes(std::filesystem::path const& folder, std::filesystem::file_time_type older_than,
                           std::string_view name = {});

}  // namespace orv
