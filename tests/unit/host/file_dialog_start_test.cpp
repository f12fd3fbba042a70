#include "host/file_dialog_start.h"

#include <gtest/gtest.h>

#include <set>

namespace orv {
namespace {

TEST(FileDialogStart, StartsInTheAskedFolderElseTheLastChoiceElseHome) {
  std::set<std::string> const folders = {"/home/u", "/home/u/docs", "/srv/project", "/home/u/docs/sub"};
  auto is_folder = [&](std::string const& path) { return folders.contains(path); };
  struct Case {
    bool save;
    char const* default_path;
    char const* last;
    FileDialogStart expected;
  };
  Case const cases[] = {
      // Nothing asked: the run's last choice while it is a folder, else home.
      {false, "", "", {"/home/u", "", ""}},
      {false, "", "/srv/project", {"/srv/project", "", ""}},
      {false, "", "/srv/removed", {"/home/u", "", ""}},
      // An asked folder wins over the last choice.
      {false, "/home/u/docs", "/srv/project", {"/home/u/docs", "", ""}},
      {true, "/home/u/docs", "", {"/home/u/docs", "", ""}},
      // An asked file: its folder, with the name proposed (save) or the file selected (open).
      {true, "/home/u/docs/report.docx", "/srv/project", {"/home/u/docs", "report.docx", ""}},
      {false, "/home/u/docs/sub/a.txt", "", {"/home/u/docs/sub", "", "/home/u/docs/sub/a.txt"}},
      // A bare name, or a file in a folder that is gone: the usual start, with the name kept for a save.
      {true, "report.docx", "/srv/project", {"/srv/project", "report.docx", ""}},
      {true, "/gone/report.docx", "", {"/home/u", "report.docx", ""}},
      {false, "/gone/a.txt", "/srv/project", {"/srv/project", "", ""}},
      {false, "relative/folder", "", {"/home/u", "", ""}},
  };
  for (Case const& c : cases) {
    FileDialogStart start = file_dialog_start(c.save, c.default_path, c.last, "/home/u", is_folder);
    EXPECT_EQ(start.folder, c.expected.folder) << c.default_path << " / " << c.last;
    EXPECT_EQ(start.name, c.expected.name) << c.default_path;
    EXPECT_EQ(start.file, c.expected.file) << c.default_path;
  }
}

TEST(FileDialogStart, TheNextChooserStartsWhereTheLastChoiceWasMade) {
  EXPECT_EQ(folder_of_choice("/srv/project/notes.md", false), "/srv/project");
  EXPECT_EQ(folder_of_choice("/srv/project", true), "/srv/project");
}

}  // namespace
}  // namespace orv
