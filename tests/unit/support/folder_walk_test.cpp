/*
 * Walks small trees built in a temporary folder and checks what the callback sees and what the
 * walk returns. A shared helper runs each walk with a callback that notes the entries as relative
 * paths, and can ask the walk to stop at a chosen one. The tests then compare that record with the
 * tree on disk, including links inside it, and with the options that govern a walked folder that
 * is itself a link or does not exist.
 */
#include "support/folder_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Every entry the walk visits, by its path below the walked folder.
struct WalkRecord {
  std::map<std::string, FolderEntryKind> kinds;
  // Keeps the visiting sequence, which the sorted map above loses.
  std::vector<std::string> order;
};

Result<FolderWalkStep> walk_recording(fs::path const& folder, FolderWalkOptions const& options, WalkRecord& record,
                                      std::string const& stop_at = {}) {
  return walk_folder(folder, options, [&](FolderWalkEntry const& entry) {
    // The path is made relative by its text alone, so links are not resolved. A walk of `linked`
    // yields `x.jsonl` only if entries keep the `linked` prefix and not the target's.
    std::string const relative = entry.path.lexically_relative(folder).string();
    record.kinds[relative] = entry.kind;
    record.order.push_back(relative);
    // The entry is recorded before the answer is given, so the one that stops the walk is the last
    // in the record.
    return relative == stop_at ? FolderWalkStep::Stop : FolderWalkStep::Continue;
  });
}

TEST(FolderWalk, VisitsDepthFirstReportsLinksWithoutFollowingThemAndStopsWhenAsked) {
  testing::TempDir temp;
  temp.write("tree/a.jsonl", "");
  temp.write("tree/d/e/f.jsonl", "");
  fs::create_directory_symlink(temp.path() / "tree/d", temp.path() / "tree/link");
  fs::create_symlink(temp.path() / "tree/a.jsonl", temp.path() / "tree/file-link");

  WalkRecord record;
  ASSERT_EQ(walk_recording(temp.path() / "tree", {}, record), Result<FolderWalkStep>(FolderWalkStep::Continue));
  // Had the walk gone through `link`, keys such as `link/e` would appear here. A link to a file is
  // also reported as Link, not as File.
  EXPECT_EQ(record.kinds, (std::map<std::string, FolderEntryKind>{{"a.jsonl", FolderEntryKind::File},
                                                                  {"d", FolderEntryKind::Folder},
                                                                  {"d/e", FolderEntryKind::Folder},
                                                                  {"d/e/f.jsonl", FolderEntryKind::File},
                                                                  {"file-link", FolderEntryKind::Link},
                                                                  {"link", FolderEntryKind::Link}}));
  // A subfolder's entries come right after it.
  auto const d = std::find(record.order.begin(), record.order.end(), "d");
  ASSERT_LE(std::distance(d, record.order.end()), 6);
  // The three are compared as a run because nothing here fixes where `d` falls among its siblings.
  EXPECT_EQ(std::vector<std::string>(d, d + 3), (std::vector<std::string>{"d", "d/e", "d/e/f.jsonl"}));

  WalkRecord stopped;
  ASSERT_EQ(walk_recording(temp.path() / "tree", {}, stopped, "d/e"), Result<FolderWalkStep>(FolderWalkStep::Stop));
  EXPECT_EQ(stopped.order.back(), "d/e");
  EXPECT_FALSE(stopped.kinds.contains("d/e/f.jsonl"));
}

TEST(FolderWalk, TheWalkedFolderAsALinkOrMissingFollowsItsOptions) {
  testing::TempDir temp;
  temp.write("real/x.jsonl", "");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");

  WalkRecord followed;
  EXPECT_TRUE(walk_recording(temp.path() / "linked", {.follow_root_link = true}, followed));
  EXPECT_EQ(followed.order, std::vector<std::string>{"x.jsonl"});

  WalkRecord refused;
  // Without the option, a link as the walked folder is an error, and the callback is not called
  // for what lies behind it.
  EXPECT_FALSE(walk_recording(temp.path() / "linked", {}, refused));
  EXPECT_TRUE(refused.order.empty());

  WalkRecord missing;
  EXPECT_FALSE(walk_recording(temp.path() / "missing", {}, missing));
  // The same missing folder now counts as a completed walk without entries. The record is shared
  // with the failing call above, so the last check covers both.
  EXPECT_EQ(walk_recording(temp.path() / "missing", {.skip_unopenable_folders = true}, missing),
            Result<FolderWalkStep>(FolderWalkStep::Continue));
  EXPECT_TRUE(missing.order.empty());
}

}  // namespace
}  // namespace orv
