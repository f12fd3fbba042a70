#include "workspace/staged_write.h"

#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

std::set<std::string> entries(fs::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string content(fs::path const& path) { return read_file_text(path).value(); }

// Fails the renames whose number (1-based, counted from installation) is listed; the rest go through.
class FailingRenames : public FileOperations {
 public:
  explicit FailingRenames(std::set<int> failing) : failing_(std::move(failing)) { set_file_operations_for_testing(this); }
  ~FailingRenames() override { set_file_operations_for_testing(nullptr); }

  Status rename(fs::path const& from, fs::path const& to) override {
    if (failing_.contains(++renames_)) return fail(fmt::format("rename {} refused", renames_));
    return FileOperations::rename(from, to);
  }

 private:
  std::set<int> failing_;
  int renames_ = 0;
};

TEST(StagedSiblingPath, NamesTheSiblingBesideTheTarget) {
  std::regex const shape(R"(\.goal-state\.json\.orvendale-staged-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  auto const first = staged_sibling_path("/data/goal-state.json", "staged");
  EXPECT_EQ(first.parent_path(), "/data");
  EXPECT_TRUE(std::regex_match(first.filename().string(), shape)) << first;
  EXPECT_NE(first, staged_sibling_path("/data/goal-state.json", "staged"));
  EXPECT_TRUE(staged_sibling_path("/data/goal-state.json", "backup").filename().string().starts_with(".goal-state.json.orvendale-backup-"));

  // No usable final component: "output", appended to the path as given.
  for (fs::path const& target : {fs::path("/data/sub/.."), fs::path("/"), fs::path("/data/\xff\xfe.json")}) {
    auto const sibling = staged_sibling_path(target, "staged");
    EXPECT_TRUE(sibling.filename().string().starts_with(".output.orvendale-staged-")) << target << " -> " << sibling;
  }
  EXPECT_EQ(staged_sibling_path("/data/sub/..", "staged").parent_path(), "/data/sub/..");
  EXPECT_EQ(staged_sibling_path("/data/\xff\xfe.json", "staged").parent_path(), "/data");
}

TEST(WriteFileStaged, CreatesAndReplacesLeavingOnlyTheTarget) {
  TempDir temp;
  auto const target = temp.path() / "goal-state.json";
  ASSERT_TRUE(write_file_staged(target, "first"));
  EXPECT_EQ(content(target), "first");
  ASSERT_TRUE(write_file_staged(target, "second, longer"));
  EXPECT_EQ(content(target), "second, longer");
  ASSERT_TRUE(write_file_staged(target, ""));
  EXPECT_EQ(content(target), "");
  EXPECT_EQ(entries(temp.path()), std::set<std::string>{"goal-state.json"});
}

TEST(WriteFileStaged, AMissingFolderFailsAndCreatesNothing) {
  TempDir temp;
  auto const written = write_file_staged(temp.path() / "missing" / "a.json", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("(os error 2)"), std::string::npos) << written.error();
  EXPECT_TRUE(entries(temp.path()).empty());
}

TEST(WriteFileStaged, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir temp;
  auto const pointed = temp.write("elsewhere.txt", "keep me");
  auto const target = temp.path() / "link.txt";
  fs::create_symlink(pointed, target);
  ASSERT_TRUE(write_file_staged(target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(content(target), "new");
  EXPECT_EQ(content(pointed), "keep me");
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"elsewhere.txt", "link.txt"}));
}

TEST(WriteFileStaged, FailedRenamesLeaveTheOldContentReachable) {
  struct Case {
    char const* name;
    bool target_exists;
    std::set<int> failing;  // 1: target -> backup (or staged -> target when missing), 2: staged -> target, 3: restore
    std::optional<std::string> target_after;  // nullopt: no target
    bool backup_left;
  };
  Case const cases[] = {
      {"target cannot be set aside", true, {1}, "old", false},
      {"missing target, final rename fails", false, {1}, std::nullopt, false},
      {"final rename fails, backup restored", true, {2}, "old", false},
      {"final rename and restore fail", true, {2, 3}, std::nullopt, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    auto const target = temp.path() / "notes.md";
    if (c.target_exists) temp.write("notes.md", "old");
    Status written;
    {
      FailingRenames renames(c.failing);
      written = write_file_staged(target, "new");
    }
    ASSERT_FALSE(written);
    auto const names = entries(temp.path());
    EXPECT_EQ(fs::exists(target), c.target_after.has_value());
    if (c.target_after) {
      EXPECT_EQ(content(target), *c.target_after);
    }
    // The staged sibling never survives a failure.
    for (auto const& name : names) EXPECT_FALSE(name.starts_with(".notes.md.orvendale-staged-")) << name;
    EXPECT_EQ(names.size(), (c.target_after ? 1u : 0u) + (c.backup_left ? 1u : 0u));
    if (c.backup_left) {
      auto const backup = temp.path() / *names.begin();
      EXPECT_TRUE(names.begin()->starts_with(".notes.md.orvendale-backup-"));
      EXPECT_EQ(content(backup), "old");
      EXPECT_EQ(written.error(), fmt::format("写入目标失败（rename 2 refused），且回滚备份也失败（rename 3 refused）：目标文件缺失，备份保留在 {}",
                                             backup.string()));
    } else {
      EXPECT_EQ(written.error(), fmt::format("rename {} refused", *c.failing.begin()));
    }
  }
}

TEST(CopyFileStaged, CopiesOverTheTargetAndFailsCleanly) {
  TempDir temp;
  auto const source = temp.write("report.pdf", std::string("%PDF\0binary", 11));
  auto const target = temp.path() / "copy.pdf";
  temp.write("copy.pdf", "older");
  ASSERT_TRUE(copy_file_staged(source, target));
  EXPECT_EQ(content(target), content(source));
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"copy.pdf", "report.pdf"}));

  auto const copied = copy_file_staged(temp.path() / "absent.pdf", target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(content(target), content(source));
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"copy.pdf", "report.pdf"}));
}

}  // namespace
}  // namespace orv
