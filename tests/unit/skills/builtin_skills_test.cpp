/*
 * Checks how the built-in skills are copied from the program's resources into the user's skills
 * folder. A sync hashes the resources, compares the digest with a marker file, looks for missing
 * files in the installed copies and reinstalls the rows when either check fails. The fixture
 * builds a small resource tree with one folder per row of kBuiltinSkills, and the tests change
 * resources, copies or marker between syncs. Path order is tested first because the digest depends
 * on it.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skills/builtin_skills.h"
#include "skills/skill_manifest.h"
#include "support/crypto.h"
#include "support/file_orderings.h"
#include "support/hex.h"
#include "support/os_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The header uses CRLF line ends, so comparing an installed manifest with this text also shows
// that replacing the name leaves the line ends alone.
std::string manifest(std::string_view name) { return fmt::format("---\r\nname: {}\r\ndescription: d\r\n---\r\nbody\n", name); }

TEST(BuiltinSkillOrder, PathOrderComparesComponents) {
  std::vector<fs::path> paths = {"a.txt", "a/b", "B", "x/a.md", "x/a/z", "x/a-old", "x/a/c", "x/a", "x/B"};
  std::ranges::stable_sort(paths, path_less);
  // Whole components are compared, so "a/b" comes before "a.txt" although "." sorts before "/" as
  // a byte. A folder comes directly before its contents, and "x/a-old" precedes "x/a.md" because
  // "-" is the smaller byte.
  EXPECT_EQ(paths, (std::vector<fs::path>{"B", "a/b", "a.txt", "x/B", "x/a", "x/a/c", "x/a/z", "x/a-old", "x/a.md"}));
  struct Case {
    fs::path a, b;
  };
  for (auto const& [a, b] : {Case{"x//a", "x/a"}, Case{"x/./a", "x/a"}, Case{"x/a/", "x/a"},
                              Case{"x\\a\\b", "x/a/b"}, Case{"\\\\x", "/x"}, Case{"x\\/a", "x/a"}}) {
    // Two paths are equal in this order if neither is less than the other. Doubled separators, "."
    // components, a trailing slash and backslashes make no difference.
    EXPECT_FALSE(path_less(a, b) || path_less(b, a)) << a << " vs " << b;
  }
  EXPECT_TRUE(path_less("/x", "./x"));     // root before "."
  EXPECT_TRUE(path_less("../x", "-x"));    // ".." before any name, though "-" < "." as bytes
  EXPECT_TRUE(path_less("a", "\xC3\xA9"));  // unsigned bytes
  EXPECT_TRUE(path_less("x\\a\\z", "x/a.md"));  // "\\" splits, so the folder's contents come first
}

// The lookup takes the installed folder's name, not the name in the resources, and letter case
// counts.
TEST(BuiltinSkillTable, LooksUpInstalledFoldersExactly) {
  EXPECT_EQ(builtin_skill_by_dir("orvendale-builtin-pdf"), "PDF");
  EXPECT_EQ(builtin_skill_by_dir("orvendale-builtin-presentations"), "ppt-master");
  EXPECT_EQ(builtin_skill_by_dir("orvendale-builtin-Pdf"), std::nullopt);
  EXPECT_EQ(builtin_skill_by_dir("minimax-pdf"), std::nullopt);
  EXPECT_TRUE(is_excluded_builtin_file("a/b/README.md"));
  EXPECT_TRUE(is_excluded_builtin_file("make.sh"));
  EXPECT_FALSE(is_excluded_builtin_file("readme.md"));
  // Only the last component is judged here. A file below a folder with an excluded name is kept
  // out by the walk, which does not enter that folder.
  EXPECT_FALSE(is_excluded_builtin_file("README.md/x"));
}

class BuiltinSkillSync : public ::testing::Test {
 protected:
  // Each row goes by three names: the resource folder and its manifest use name, the installed
  // folder uses dir, and the installed manifest carries title.
  BuiltinSkillSync() {
    for (auto const& row : kBuiltinSkills) {
      temp_.write(resources() / row.name / "SKILL.md", manifest(row.name));
      temp_.write(resources() / row.name / "scripts/run.py", "print(1)\n");
    }
  }
  fs::path resources() const { return temp_.path() / "res/builtin-skills"; }
  fs::path skills() const { return temp_.path() / "home/skills"; }
  // Rows count from 0 here, so the "row 8" in a later test is index 7.
  fs::path installed(std::size_t row) const { return skills() / kBuiltinSkills[row].dir; }
  BuiltinSkillSyncReport sync() {
    // The callback that receives a duration does nothing, so the tests spend no time in it.
    return sync_builtin_skills_from(resources(), temp_.path() / "home", [](std::chrono::milliseconds) {});
  }
  std::string marker() const { return testing::file_text(skills() / kBuiltinSkillsMarkerFile); }
  std::vector<std::string> skill_folder_names() const {
    std::vector<std::string> out;
    // Lists everything in the folder, the marker file included. The sort is needed because a
    // directory iterator promises no order.
    for (auto const& entry : fs::directory_iterator(skills())) out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  TempDir temp_;
};

TEST_F(BuiltinSkillSync, InstallsOnceAndThenLeavesEditsAlone) {
  auto const first = sync();
  EXPECT_TRUE(first.updated);
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(first.failures.empty()) << first.failures.front();
  for (std::size_t row = 0; row < kBuiltinSkills.size(); ++row) {
    EXPECT_EQ(testing::file_text(installed(row) / "scripts/run.py"), "print(1)\n");
    // The copy is not byte for byte: the name line now holds the row's title.
    EXPECT_EQ(testing::file_text(installed(row) / "SKILL.md"), manifest(kBuiltinSkills[row].title)) << row;
  }
  auto const digest = marker();
  // A SHA-256 digest has 32 bytes, written as 64 lower-case hex digits with no line break after
  // them.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(skill_folder_names().size(), 9u);  // eight folders and the marker; no staging or backup left

  auto const second = sync();
  EXPECT_FALSE(second.updated);
  EXPECT_TRUE(second.failures.empty());

  // A user's edit and an added file survive while the resources stay the same.
  std::ofstream(installed(3) / "scripts/run.py") << "edited";
  std::ofstream(installed(3) / "mine.txt") << "mine";
  // Installed copies are checked for missing files, not for changed content, so the edit goes
  // unnoticed and stays.
  EXPECT_FALSE(sync().updated);
  EXPECT_EQ(testing::file_text(installed(3) / "scripts/run.py"), "edited");

  // One missing file in one installed copy reinstalls every row.
  fs::remove(installed(6) / "scripts/run.py");
  auto const repaired = sync();
  EXPECT_TRUE(repaired.updated);
  EXPECT_TRUE(repaired.failures.empty());
  EXPECT_EQ(testing::file_text(installed(6) / "scripts/run.py"), "print(1)\n");
  // A reinstall replaces whole folders. Row 3 was complete, yet it loses its edit, and the added
  // file disappears with the old folder.
  EXPECT_EQ(testing::file_text(installed(3) / "scripts/run.py"), "print(1)\n");
  EXPECT_FALSE(fs::exists(installed(3) / "mine.txt"));
  // The digest covers the resources only, and they did not change.
  EXPECT_EQ(marker(), digest);
}

TEST_F(BuiltinSkillSync, OnlyTheExactMarkerMatches) {
  ASSERT_TRUE(sync().updated);
  auto const digest = marker();
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The marker is compared as exact text. A trailing line break or upper-case digits count as a
  // mismatch, and the sync that follows writes the plain form back.
  for (auto const& stored : {digest + "\n", upper}) {
    std::ofstream(skills() / kBuiltinSkillsMarkerFile, std::ios::trunc) << stored;
    EXPECT_TRUE(sync().updated) << stored;
    EXPECT_EQ(marker(), digest);
  }
}

TEST_F(BuiltinSkillSync, ExcludedNamesAreNeitherHashedNorInstalled) {
  temp_.write(resources() / "minimax-pdf/README.md", "readme");
  temp_.write(resources() / "minimax-pdf/scripts/.DS_Store", "mac");
  // The name inner.txt is not excluded by itself; it is left out because of the folder above it.
  temp_.write(resources() / "minimax-pdf/make.sh/inner.txt", "inside an excluded folder");
  ASSERT_TRUE(sync().updated);
  auto const digest = marker();
  EXPECT_FALSE(fs::exists(installed(3) / "README.md"));
  EXPECT_FALSE(fs::exists(installed(3) / "scripts/.DS_Store"));
  EXPECT_FALSE(fs::exists(installed(3) / "make.sh"));

  // Changing them changes nothing.
  temp_.write(resources() / "minimax-pdf/README.md", "another readme");
  temp_.write(resources() / "minimax-pdf/make.sh/inner.txt", "changed");
  // If excluded files went into the digest, this change would reinstall everything and overwrite
  // the user's edits.
  EXPECT_FALSE(sync().updated);
  EXPECT_EQ(marker(), digest);
}

TEST_F(BuiltinSkillSync, TheDigestHashesTheRowsThenTheFilesInPathOrder) {
  temp_.write(resources() / "B", "upper");
  temp_.write(resources() / "a/b", "nested");
  temp_.write(resources() / "a.txt", "text");
  ASSERT_TRUE(sync().failures.empty());

  // Builds the digest a second time, independently of the sync. It takes dir and title of each row
  // in table order, then path and content of each file, with nothing in between. Any change to
  // this sequence gives a new marker and so a reinstall for users whose resources are the same.
  Sha256 hash;
  for (auto const& row : kBuiltinSkills) {
    hash.update(row.dir);
    hash.update(row.title);
  }
  // These files belong to no row, yet they are hashed as well. They come first because their first
  // components sort before the names of the skill folders.
  std::vector<std::pair<std::string, std::string>> files = {{"B", "upper"}, {"a/b", "nested"}, {"a.txt", "text"}};
  std::vector<std::string> folders;
  for (auto const& row : kBuiltinSkills) folders.emplace_back(row.name);
  std::ranges::sort(folders);
  for (auto const& folder : folders) {
    // The hash takes the manifest as it is in the resources, with the folder's name and not the
    // title. SKILL.md comes before scripts because upper-case letters are smaller bytes.
    files.emplace_back(folder + "/SKILL.md", manifest(folder));
    files.emplace_back(folder + "/scripts/run.py", "print(1)\n");
  }
  for (auto const& [path, content] : files) {
    hash.update(path);
    hash.update(content);
  }
  auto const expected = hash.finish();
  EXPECT_EQ(marker(), hex_lower(std::span<std::uint8_t const>(expected)));
}

TEST_F(BuiltinSkillSync, ANameLineWithoutSpaceFailsOnlyItsRow) {
  temp_.write(resources() / "minimax-xlsx/SKILL.md", "---\nname:minimax-xlsx\ndescription: d\n---\n");
  auto const report = sync();
  EXPECT_TRUE(report.updated);
  // The missing space after "name:" means no name line is found. The failure is listed under the
  // row's title, and the other seven rows are still installed.
  EXPECT_EQ(report.failures, std::vector<std::string>{"Spreadsheets：内置技能缺少名称"});
  EXPECT_FALSE(fs::exists(installed(0)));
  for (std::size_t row = 1; row < kBuiltinSkills.size(); ++row) EXPECT_TRUE(fs::exists(installed(row) / "SKILL.md"));
  // After any failure the marker is not written, so the next sync tries again instead of taking
  // the state as complete.
  EXPECT_FALSE(fs::exists(skills() / kBuiltinSkillsMarkerFile));
  EXPECT_EQ(skill_folder_names().size(), 7u);  // no staging folder left
  // Only the line that begins with "name: " is rewritten, in place.
  temp_.write(resources() / "minimax-xlsx/SKILL.md", "---\ndescription: rename: minimax-xlsx\nname: minimax-xlsx\n---\n");
  ASSERT_TRUE(sync().failures.empty());
  // The description line also contains "name: ", but not at its start, so it stays as it was.
  EXPECT_EQ(testing::file_text(installed(0) / "SKILL.md"), "---\ndescription: rename: minimax-xlsx\nname: Spreadsheets\n---\n");
}

TEST_F(BuiltinSkillSync, AMissingLastRowIsReportedByTheCopyOrByTheCheck) {
  fs::remove_all(resources() / "human-writing");
  // Row 1 is not installed, so the check stops there and the copy pass reports row 8.
  auto const fresh = sync();
  EXPECT_TRUE(fresh.updated);
  // The copy pass goes on past other rows and reports this one, so the sync counts as an update
  // and as a failure at once.
  EXPECT_EQ(fresh.failures, std::vector<std::string>{"human-writing：内置技能资源缺失"});
  EXPECT_FALSE(fs::exists(skills() / kBuiltinSkillsMarkerFile));

  // With every installed copy complete, the check reaches row 8 and ends the sync.
  temp_.write(resources() / "human-writing/SKILL.md", manifest("human-writing"));
  ASSERT_TRUE(sync().failures.empty());
  fs::remove_all(resources() / "human-writing");
  auto const checked = sync();
  EXPECT_FALSE(checked.updated);
  // The check compares each installed copy with its resource folder, so a missing resource is an
  // error of the check itself, and nothing is copied.
  EXPECT_EQ(checked.failures, std::vector<std::string>{"无法检查内置技能安装状态：" + os_error_text(ENOENT)});
}

TEST_F(BuiltinSkillSync, ALinkInTheResourcesStopsTheSync) {
  temp_.write(temp_.path() / "elsewhere.txt", "x");
  fs::create_symlink(temp_.path() / "elsewhere.txt", resources() / "word-master/link.txt");
  auto const report = sync();
  EXPECT_FALSE(report.updated);
  EXPECT_EQ(report.failures, std::vector<std::string>{"无法校验内置技能资源：内置技能资源包含不受支持的链接"});
  // The link is found while the resources are being hashed, before any row is copied. The skills
  // folder must already exist at this point, because is_empty throws for a missing path.
  EXPECT_TRUE(fs::is_empty(skills()));
}

TEST(BuiltinSkillShipped, TheShippedSkillsInstallAndLoad) {
  TempDir temp;
  auto const report =
      sync_builtin_skills_from(testing::source_dir() / "resources/builtin-skills", temp.path(), [](std::chrono::milliseconds) {});
  ASSERT_TRUE(report.failures.empty()) << report.failures.front();
  EXPECT_TRUE(report.updated);
  for (auto const& row : kBuiltinSkills) {
    // Loads the installed copy, not the resource, so the name that comes back must be the row's
    // title.
    auto const loaded = load_skill_summary(temp.path() / "skills" / row.dir, {}, SkillScope::System);
    ASSERT_TRUE(loaded) << loaded.error().path << ": " << loaded.error().message;
    EXPECT_EQ(loaded->name, row.title);
    // The skill center shows the description to the user as it stands.
    EXPECT_NE(loaded->description.find("使用"), std::string::npos) << row.title << ": " << loaded->description;
  }
}

}  // namespace
}  // namespace orv
