#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "support/result.h"

namespace orv {

// What one entry of a walked tree is. Links are reported, never followed.
enum class FolderEntryKind { File, Folder, Link };

struct FolderWalkEntry {
  std::filesystem::path const& path;  // the walked folder joined with the names below it
  std::string_view name;
  FolderEntryKind kind;
};

enum class FolderWalkStep { Continue, Stop };

struct FolderWalkOptions {
  // The walked folder itself may be a link to a folder (a data folder placed elsewhere by the user).
  bool follow_root_link = false;
  // A folder that cannot be opened (gone, no permission, swapped for a link) is passed over instead of
  // failing the walk; this includes the walked folder itself.
  bool skip_unopenable_folders = false;
};

// Walks the tree below `folder` depth first: each folder's entries in the order the directory gives them, a
// subfolder's entries right after the subfolder. `visit` sees every entry but "." and "..", and may stop the
// walk; a folder is entered after its visit, opened below its parent's descriptor with O_NOFOLLOW, so a
// folder swapped for a link is never followed. Entry kinds come from the directory itself (lstat only where
// the file system does not report them). One descriptor is open per level of depth. Answers whether the visit
// stopped the walk, or the system's text for a folder or entry that could not be read.
Result<FolderWalkStep> walk_folder(std::filesystem::path const& folder, FolderWalkOptions const& options,
                                   std::function<FolderWalkStep(FolderWalkEntry const&)> const& visit);

}  // namespace orv
