/*
 * Picks the folder a chooser opens in, trying the asked path, its parent, the last folder and then
 * home, and turns a pick into the folder for next time.
 */
#include "host/file_dialog_start.h"

#include <filesystem>

namespace orv {

namespace fs = std::filesystem;

FileDialogStart file_dialog_start(bool save, std::string_view default_path, std::string_view last_folder,
                                  std::string_view home, std::function<bool(std::string const&)> const& is_folder) {
  FileDialogStart start;
  std::string const last(last_folder);
  std::string const fallback = !last.empty() && is_folder(last) ? last : std::string(home);
  start.folder = fallback;
  if (default_path.empty()) {
    return start;
  }
  fs::path const path{std::string(default_path)};
  if (path.is_absolute() && is_folder(path.string())) {
    start.folder = path.string();
    return start;
  }
  std::string const parent = path.parent_path().string();
  bool const parent_is_folder = path.is_absolute() && !parent.empty() && is_folder(parent);
  if (parent_is_folder) {
    start.folder = parent;
  }
  // A save name is kept even when its folder is not usable: "notes/a.txt" is relative, so the
  // chooser opens in the fallback folder but still proposes "a.txt".
  if (save) {
    start.name = path.filename().string();
  } else if (parent_is_folder) {
    start.file = path.string();
  }
  return start;
}

std::string folder_of_choice(std::string_view chosen, bool chose_folder) {
  fs::path const path{std::string(chosen)};
  if (chose_folder) {
    return path.string();
  }
  return path.parent_path().string();
}

}  // namespace orv
