/*
 * Checks which skill folders the two removal commands accept: uninstall_platform_skill for
 * marketplace and public skills, delete_personal_skill for the user's own. Both take the path of a
 * SKILL.md and the skill's name, and decide from the folder's place, its name prefix, its marker
 * file and the manifest. The fixture builds a skills folder under a temporary data folder, and
 * refused calls must leave it intact because later steps use the same skills.
 */
#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "skills/skill_removal.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/skills/skill_zip_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::TempDir;

class SkillRemoval : public ::testing::Test {
 protected:
  SkillRemoval() : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "res"}) {}

  fs::path skills() const { return temp_.path() / "data/omp-home/skills"; }
  // A skill folder under the skills folder (or elsewhere below the temporary folder) declaring `name`.
  std::string skill(std::string const& folder, std::string const& name, fs::path const& base = "data/omp-home/skills") {
    // Returns the path of the manifest, not of the folder, because that is what the commands
    // expect.
    return temp_.write(base / folder / "SKILL.md", manifest_text(name)).string();
  }

  // Must stay ahead of app_: members are initialised in declaration order, and app_'s paths are
  // built from this folder.
  TempDir temp_;
  HeadlessApp app_;
};

TEST_F(SkillRemoval, EachCommandRemovesOnlyItsOwnKind) {
  auto const personal = skill("my-skill", "my-skill");
  auto const market = skill("orvendale-market-abc_1", "mkt");
  temp_.write("data/omp-home/skills/orvendale-market-abc_1/.orvendale-market-sha256", "00");
  // The prefix alone does not make a marketplace skill; without the marker file neither command
  // takes it.
  auto const unmarked = skill("orvendale-market-nomark", "nomark");
  // The part after the prefix must be a valid marketplace id, and 129 characters is one too many.
  // The dot in the next folder's name fails the same rule despite its marker.
  auto const long_id = skill("orvendale-market-" + std::string(129, 'a'), "long");
  temp_.write("data/omp-home/skills/orvendale-market-" + std::string(129, 'a') + "/.orvendale-market-sha256", "00");
  auto const dotted = skill("orvendale-market-a.b", "dotted");
  temp_.write("data/omp-home/skills/orvendale-market-a.b/.orvendale-market-sha256", "00");
  auto const pub = skill("orvendale-public-pub", "pub");
  auto const builtin = skill("orvendale-builtin-pdf", "pdf");
  auto const github = skill("github-workflow", "github-workflow");
  auto const orvendale_named = skill("orvendale-mine", "orvendale-mine");
  // Outside the skills folder altogether, while the next one lies inside it but one level too
  // deep. Both get the same refusal.
  auto const project = skill("proj", "proj", "project/.omp/skills");
  auto const deeper = skill("outer/inner", "inner");

  std::string const not_platform = "不能卸载个人、内置或项目 Skill";
  std::string const not_personal = "不能删除内置、市场或连接器 Skill";
  struct Case {
    std::string path;
    std::string name;
    std::optional<std::string> marketplace_id;
    std::optional<std::string> platform;  // nothing: removed
    std::optional<std::string> personal;
  };
  // The first row is a removable skill with the wrong marketplace id: "other" does not match the
  // folder's "abc_1". The last row repeats a valid path with a wrong name, which changes both
  // outcomes.
  for (auto const& c : std::vector<Case>{
           {market, "mkt", "other", not_platform, not_personal},
           {unmarked, "nomark", std::nullopt, not_platform, not_personal},
           {long_id, "long", std::nullopt, not_platform, not_personal},
           {dotted, "dotted", std::nullopt, not_platform, not_personal},
           {personal, "my-skill", std::nullopt, not_platform, "keep"},
           {builtin, "pdf", std::nullopt, not_platform, not_personal},
           {github, "github-workflow", std::nullopt, not_platform, not_personal},
           {orvendale_named, "orvendale-mine", std::nullopt, not_platform, not_personal},
           {project, "proj", std::nullopt, "只能卸载 Orvendale 隔离目录中的平台 Skill", "只能删除 Orvendale 隔离目录中的个人 Skill"},
           {deeper, "inner", std::nullopt, "只能卸载 Orvendale 隔离目录中的平台 Skill", "只能删除 Orvendale 隔离目录中的个人 Skill"},
           {(skills() / "my-skill").string(), "my-skill", std::nullopt, "只能卸载平台 Skill", "只能删除个人 Skill"},
           {(skills() / "none/SKILL.md").string(), "none", std::nullopt, "平台 Skill 不存在", "个人 Skill 不存在"},
           {personal, "other-name", std::nullopt, "只能卸载 Orvendale 隔离目录中的平台 Skill", not_personal},
       }) {
    auto const platform = uninstall_platform_skill(app_, c.path, c.name, c.marketplace_id);
    ASSERT_FALSE(platform) << c.path;
    EXPECT_EQ(platform.error(), c.platform) << c.path;
    // "keep" marks the one row delete_personal_skill would accept. It is skipped so that the skill
    // is still there for the removal at the end.
    if (c.personal == "keep") continue;
    auto const personal_removal = delete_personal_skill(app_, c.path, c.name);
    ASSERT_FALSE(personal_removal) << c.path;
    EXPECT_EQ(personal_removal.error(), c.personal) << c.path;
  }

  // What each command may remove, given through a path with blanks and a ".." part.
  EXPECT_TRUE(uninstall_platform_skill(app_, " " + (skills() / "my-skill/../orvendale-market-abc_1/SKILL.md").string() + " ", "mkt", "abc_1"));
  // Public skills need neither a marker file nor a marketplace id.
  EXPECT_TRUE(uninstall_platform_skill(app_, pub, "pub", std::nullopt));
  EXPECT_TRUE(delete_personal_skill(app_, personal, "my-skill"));
  for (auto const& gone : {"orvendale-market-abc_1", "orvendale-public-pub", "my-skill"}) EXPECT_FALSE(fs::exists(skills() / gone));
  EXPECT_TRUE(fs::exists(skills() / "orvendale-builtin-pdf/SKILL.md"));
}

TEST_F(SkillRemoval, AManifestThatNoLongerValidatesBlocksBoth) {
  auto const broken = skill("broken", "Broken Name");
  // The two commands get different names for the same folder, yet must report the same error, so
  // the manifest is judged before the name matters.
  auto const platform = uninstall_platform_skill(app_, broken, "Broken Name", std::nullopt);
  auto const personal = delete_personal_skill(app_, broken, "broken");
  ASSERT_FALSE(platform);
  ASSERT_FALSE(personal);
  EXPECT_EQ(platform.error(), personal.error());
  EXPECT_FALSE(platform.error().empty());
  EXPECT_TRUE(fs::exists(skills() / "broken/SKILL.md"));

  // A manifest naming another skill than its folder.
  auto const renamed = skill("renamed", "other");
  auto const mismatch = delete_personal_skill(app_, renamed, "renamed");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "个人 Skill 名称与路径不匹配");
}

TEST_F(SkillRemoval, NoSkillsFolder) {
  // No skill was written in this test, so the skills folder is missing, and that is reported ahead
  // of the path being wrong.
  auto const platform = uninstall_platform_skill(app_, "/x/SKILL.md", "x", std::nullopt);
  auto const personal = delete_personal_skill(app_, "/x/SKILL.md", "x");
  ASSERT_FALSE(platform);
  ASSERT_FALSE(personal);
  EXPECT_EQ(platform.error(), "平台 Skill 目录不存在");
  EXPECT_EQ(personal.error(), "个人 Skill 目录不存在");
}

TEST(SkillRemovalIds, MarketplaceIds) {
  // Letters, digits, '-' and '_' are allowed, from 1 to 128 characters. An empty id, a dot, a
  // blank, a letter outside ASCII and 129 characters are refused.
  for (std::string const& id : std::vector<std::string>{"a", "A-z_09", std::string(128, 'x')}) EXPECT_TRUE(is_valid_marketplace_skill_id(id)) << id;
  for (std::string const& id : std::vector<std::string>{"", "a.b", "a b", "ä", std::string(129, 'x')}) EXPECT_FALSE(is_valid_marketplace_skill_id(id)) << id;
}

}  // namespace
}  // namespace orv
