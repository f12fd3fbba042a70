#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orv {

// Where a file chooser starts. Left to itself the toolkit's chooser opens on its "Recent" list, which a user
// who picks a project folder or a reference file rarely wants.
struct FileDialogStart {
  std::string folder;  // the folder shown first; never empty
  std::string name;    // a save dialog's proposed file name
  std::string file;    // an open dialog's file to select (inside `folder`)
};

// `default_path` is what the page asks for (empty: nothing); `last_folder` is where the run's last choice
// was made (empty: none yet), used when it is still a folder; else the user's home. `is_folder` probes.
FileDialogStart file_dialog_start(bool save, std::string_view default_path, std::string_view last_folder,
                                  std::string_view home, std::function<bool(std::string const&)> const& is_folder);

// The folder the next chooser starts in after `chosen` was picked: a chosen folder itself, else the folder
// that holds the chosen file.
std::string folder_of_choice(std::string_view chosen, bool chose_folder);

}  // namespace orv
