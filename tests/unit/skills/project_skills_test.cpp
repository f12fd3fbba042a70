/*
 * Scans temporary project trees for skill folders and compares the returned paths, or the error
 * text, with what was laid out on disk. Skills are looked for under several fixed roots such as
 * .omp/skills and .claude/skills, and the results of the roots are joined into one list. Links and
 * wrong file types are placed at the root, folder and manifest level, since the scan treats them
 * differently at each.
 */
#include <gtest/gtest.h>

#include "skills/project_skills.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The front matter is empty, so a folder is found by having a manifest file, not by a valid name
// in it.
void skill(TempDir const& temp, fs::path const& folder) { temp.write(folder / "SKILL.md", "---\n---\n"); }

TEST(ProjectSkills, FindsSkillFoldersInRootOrderThenListingOrder) {
  TempDir temp;
  // A project without skill roots gives an empty list, not an error.
  EXPECT_EQ(scan_project_skills(temp.path()).value(), std::vector<fs::path>());

  // A root that is itself a skill stands alone; its subfolders are not searched.
  skill(temp, ".claude/skills");
  skill(temp, ".claude/skills/inner");
  skill(temp, ".omp/skills/one");
  temp.write(".omp/skills/loose.md", "x");                       // files are skipped
  fs::create_directories(temp.path() / ".omp/skills/empty");     // no manifest
  fs::create_directories(temp.path() / ".omp/skills/odd/SKILL.md");  // a folder named SKILL.md
  fs::create_directories(temp.path() / ".omp/skills/linked-manifest");
  fs::create_symlink(temp.path() / ".omp/skills/one/SKILL.md", temp.path() / ".omp/skills/linked-manifest/SKILL.md");
  fs::create_directory_symlink(temp.path() / ".omp/skills/one", temp.path() / ".omp/skills/linked-folder");
  skill(temp, ".github/skills/same");
  skill(temp, ".pi/skills/same");

  auto const found = scan_project_skills(temp.path());
  ASSERT_TRUE(found) << found.error();
  // The order follows the roots, not the order of creation above. Both folders named "same" are
  // kept: the scan does not merge equal names.
  EXPECT_EQ(*found, (std::vector<fs::path>{temp.path() / ".omp/skills/one", temp.path() / ".pi/skills/same",
                                           temp.path() / ".claude/skills", temp.path() / ".github/skills/same"}));
}

TEST(ProjectSkills, RefusesLinkedOrFileRootsAndSkipsDanglingOnes) {
  TempDir linked;
  skill(linked, "real/a");
  fs::create_directories(linked.path() / ".github");
  // The target exists and holds a skill, yet a linked root fails the whole scan.
  fs::create_directory_symlink(linked.path() / "real", linked.path() / ".github/skills");
  EXPECT_EQ(scan_project_skills(linked.path()).error(), "项目 Skill 目录 .github/skills 类型不安全");

  TempDir file;
  file.write(".claude/skills", "not a folder");
  EXPECT_EQ(scan_project_skills(file.path()).error(), "项目 Skill 目录 .claude/skills 类型不安全");

  TempDir dangling;
  fs::create_directories(dangling.path() / ".pi");
  // With no target the link counts as a missing root, so the scan goes on to the others.
  fs::create_directory_symlink(dangling.path() / "nowhere", dangling.path() / ".pi/skills");
  skill(dangling, ".agents/skills/x");
  EXPECT_EQ(scan_project_skills(dangling.path()).value(), std::vector<fs::path>{dangling.path() / ".agents/skills/x"});
}

TEST(ProjectSkills, AtMostSixtyFourAcrossRoots) {
  TempDir temp;
  for (int i = 0; i < 63; ++i) skill(temp, fmt::format(".omp/skills/s{}", i));
  skill(temp, ".agent/skills/last");
  EXPECT_EQ(scan_project_skills(temp.path()).value().size(), 64u);
  // 63 and 1 filled the limit of 64; this 65th skill, in a third root, makes the scan fail instead
  // of cutting the list short.
  skill(temp, ".gemini/skills/one-more");
  EXPECT_EQ(scan_project_skills(temp.path()).error(), "项目 Skill 不能超过 64 个");
}

}  // namespace
}  // namespace orv
