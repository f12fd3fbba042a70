#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace orv {

// Replacing a file as a whole: the new content is written completely into a hidden sibling first, the old
// file is moved aside as a hidden backup, the sibling is renamed onto the target, and the backup is deleted.
// A failed final rename puts the backup back. The siblings lie in the target's folder, so every rename stays
// on one volume. Renames, copies and deletes go through file_operations(), so tests can make them fail.
// Takes no lock: concurrent writes of one target are ordered by their callers.

// The sibling ".<name>.orvendale-<suffix>-<uuid v4>" of `target`, with a fresh id on every call; the name
// is "output" when the target has no final component or it is not valid UTF-8. `suffix` is "staged" or
// "backup".
std::filesystem::path staged_sibling_path(std::filesystem::path const& target, std::string_view suffix);

// Makes `bytes` the whole content of `target`. A failed write leaves the target untouched.
Status write_file_staged(std::filesystem::path const& target, std::string_view bytes);
// Makes `target` a copy of the existing file `source`.
Status copy_file_staged(std::filesystem::path const& source, std::filesystem::path const& target);
// Moves the completely written `staged` file onto `target` with backup and rollback; the staged file is gone
// afterwards in every case. When both the final rename and the restore fail, the text names both errors and
// the backup path, which then holds the old content.
Status commit_staged_file(std::filesystem::path const& staged, std::filesystem::path const& target);

}  // namespace orv
