#include "sessions/session_temporaries.h"

#include <set>
#include <string_view>

#include "support/files.h"
#include "support/folder_walk.h"
#include "workspace/staged_write.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

bool is_scheme_sibling(std::string_view name) {
  return name.starts_with('.') && (is_atomic_write_temporary(name) || name.find(".orvendale-backup-") != std::string_view::npos);
}

// Temporaries that earlier versions of the session writers named their own way: the OMP migration's staging
// ("<F>.jsonl.omp-stage-<id>") and backup temporary ("<F>.jsonl.omp-legacy-tmp-<id>"), and the image
// metadata's staging ("<F>.image-stage-<id>").
bool is_earlier_temporary(std::string_view name) {
  return name.find(".jsonl.omp-stage-") != std::string_view::npos ||
         name.find(".jsonl.omp-legacy-tmp-") != std::string_view::npos ||
         name.find(".image-stage-") != std::string_view::npos;
}

bool exists_no_follow(fs::path const& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found && !ignored;
}

}  // namespace

void sweep_session_temporaries(fs::path const& sessions_dir, fs::file_time_type older_than, std::size_t max_entries) {
  std::set<fs::path> folders;
  std::vector<fs::path> earlier;
  std::size_t seen = 0;
  auto const visit = [&](FolderWalkEntry const& entry) {
    if (++seen > max_entries) return FolderWalkStep::Stop;
    if (entry.kind != FolderEntryKind::File) return FolderWalkStep::Continue;
    if (is_scheme_sibling(entry.name)) {
      folders.insert(entry.path.parent_path());
    } else if (is_earlier_temporary(entry.name)) {
      earlier.push_back(entry.path);
    }
    return FolderWalkStep::Continue;
  };
  (void)walk_folder(sessions_dir, FolderWalkOptions{.follow_root_link = true, .skip_unopenable_folders = true}, visit);
  for (auto const& folder : folders) {
    recover_staged_writes(folder, older_than);
    remove_stale_temporaries(folder, older_than);
  }
  for (auto const& path : earlier) {
    std::error_code error;
    auto const changed = fs::last_write_time(path, error);
    if (error || changed >= older_than) continue;
    // An OMP staging whose session file is gone is the converted session itself (a publication that could
    // neither finish nor put the old file back named it in its failure): it stays.
    auto const name = path.filename().native();
    if (auto const mark = name.find(".jsonl.omp-stage-"); mark != std::string::npos) {
      if (!exists_no_follow(path.parent_path() / name.substr(0, mark + 6))) continue;
    }
    (void)file_operations().remove_file(path);
  }
}

}  // namespace orv
