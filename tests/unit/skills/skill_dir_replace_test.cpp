#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skills/skill_dir_replace.h"
#include "support/os_error.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/skills/skill_file_ops.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::HookedFileOperations;
using testing::TempDir;

bool starts_with_path(fs::path const& path, fs::path const& prefix) {
  return path.native().starts_with(prefix.native());
}

class ReplaceSkillDir : public ::testing::Test {
 protected:
  ReplaceSkillDir() {
    temp_.write("skills/pdf/SKILL.md", "old");
    temp_.write("skills/.pdf.staging/SKILL.md", "new");
  }
  fs::path skills() const { return temp_.path() / "skills"; }
  fs::path target() const { return skills() / "pdf"; }
  fs::path source() const { return skills() / ".pdf.staging"; }
  fs::path backup() const { return skills() / "pdf.orvendale-backup"; }
  Status replace() {
    return replace_skill_dir(source(), target(), [this](std::chrono::milliseconds pause) { pauses_.push_back(pause.count()); });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(skills())) out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  TempDir temp_;
  HookedFileOperations ops_;
  std::vector<long> pauses_;
};

TEST_F(ReplaceSkillDir, BackupNames) {
  EXPECT_EQ(skill_backup_path("/h/skills/orvendale-builtin-pdf"), fs::path("/h/skills/orvendale-builtin-pdf.orvendale-backup"));
  auto const unique = skill_unique_backup_path("/h/skills/pdf").filename().string();
  EXPECT_TRUE(unique.starts_with(fmt::format("pdf.orvendale-backup-{}-", ::getpid()))) << unique;
  EXPECT_GT(unique.size(), fmt::format("pdf.orvendale-backup-{}-", ::getpid()).size() + 15);  // nanoseconds today
}

TEST_F(ReplaceSkillDir, SwapsWithoutATargetAndTidiesALeftoverBackup) {
  fs::remove_all(target());
  temp_.write("skills/pdf.orvendale-backup/stale", "x");
  ASSERT_TRUE(replace());
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

TEST_F(ReplaceSkillDir, ReusesALeftoverPlainBackup) {
  temp_.write("skills/pdf.orvendale-backup/stale", "x");
  std::vector<fs::path> moved_aside;
  ops_.on_rename = [&](fs::path const& from, fs::path const& to) -> std::optional<Status> {
    if (from == target()) moved_aside.push_back(to);
    return std::nullopt;
  };
  ASSERT_TRUE(replace());
  EXPECT_EQ(moved_aside, std::vector<fs::path>{backup()});
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

TEST_F(ReplaceSkillDir, MovesAsideToAUniqueNameWhenThePlainBackupCannotBeDeleted) {
  temp_.write("skills/pdf.orvendale-backup/held", "open elsewhere");
  ops_.on_remove = [&](fs::path const& path) -> std::optional<Status> {
    if (starts_with_path(path, backup() / "")) return fail(os_error_text(EBUSY));
    return std::nullopt;
  };
  ASSERT_TRUE(replace());
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  // The old folder went to the unique backup, which was deleted after the swap; the stuck one stays.
  EXPECT_EQ(names(), (std::vector<std::string>{"pdf", "pdf.orvendale-backup"}));
  EXPECT_TRUE(fs::exists(backup() / "held"));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ReplaceSkillDir, AMissingSourceFailsThreeTimesAndLeavesTheTarget) {
  fs::remove_all(source());
  auto const replaced = replace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "无法替换已安装的 Skill 目录：" + os_error_text(ENOENT));
  EXPECT_EQ(pauses_, (std::vector<long>{200, 400}));
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

TEST_F(ReplaceSkillDir, AFailedFirstAttemptIsRetried) {
  int failures = 1;
  ops_.on_rename = [&](fs::path const& from, fs::path const&) -> std::optional<Status> {
    if (from == source() && failures-- > 0) return fail(os_error_text(EACCES));
    return std::nullopt;
  };
  ASSERT_TRUE(replace());
  EXPECT_EQ(pauses_, std::vector<long>{200});
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

TEST_F(ReplaceSkillDir, RefusedMoveAsideGivesTheBareOsText) {
  ops_.on_rename = [&](fs::path const& from, fs::path const&) -> std::optional<Status> {
    if (from == target()) return fail(os_error_text(EACCES));
    return std::nullopt;
  };
  auto const replaced = replace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), os_error_text(EACCES));
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "old");
  EXPECT_EQ(testing::file_text(source() / "SKILL.md"), "new");
  EXPECT_EQ(pauses_.size(), 2u);
}

TEST_F(ReplaceSkillDir, AFailedRollbackNamesTheBackupThatKeepsTheOldFolder) {
  // Two attempts cannot move aside; the third moves aside, then neither the swap nor the rollback works.
  int move_aside_refusals = 2;
  ops_.on_rename = [&](fs::path const& from, fs::path const& to) -> std::optional<Status> {
    if (from == target() && move_aside_refusals-- > 0) return fail(os_error_text(EACCES));
    if (from == source()) return fail(os_error_text(EXDEV));
    if (from == backup() && to == target()) return fail(os_error_text(EIO));
    return std::nullopt;
  };
  auto const replaced = replace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), fmt::format("无法替换已安装的 Skill 目录（替换失败：{}；回滚备份也失败：{}，备份保留在 {}）",
                                          os_error_text(EXDEV), os_error_text(EIO), backup().string()));
  EXPECT_EQ(testing::file_text(backup() / "SKILL.md"), "old");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(testing::file_text(source() / "SKILL.md"), "new");
}

TEST_F(ReplaceSkillDir, ALeftoverBackupLinkIsRemovedNotFollowed) {
  temp_.write("outside/keep.txt", "user data");
  fs::create_directory_symlink(temp_.path() / "outside", backup());
  ASSERT_TRUE(replace());
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
  EXPECT_EQ(testing::file_text(temp_.path() / "outside/keep.txt"), "user data");

  // The same for a link left as the backup after a swap without a target.
  fs::create_directory_symlink(temp_.path() / "outside", backup());
  temp_.write("skills/.next/SKILL.md", "next");
  fs::remove_all(target());
  ASSERT_TRUE(replace_skill_dir(skills() / ".next", target()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
  EXPECT_EQ(testing::file_text(temp_.path() / "outside/keep.txt"), "user data");
}

TEST(RemoveSkillTree, RemovesLinksInsideWithoutFollowingThem) {
  TempDir temp;
  temp.write("outside/keep.txt", "user data");
  temp.write("tree/a/b.txt", "b");
  fs::create_directory_symlink(temp.path() / "outside", temp.path() / "tree/a/link");
  ASSERT_TRUE(remove_skill_tree(temp.path() / "tree"));
  EXPECT_FALSE(fs::exists(temp.path() / "tree"));
  EXPECT_TRUE(fs::exists(temp.path() / "outside/keep.txt"));
  EXPECT_TRUE(remove_skill_tree(temp.path() / "missing"));
}

}  // namespace
}  // namespace orv
