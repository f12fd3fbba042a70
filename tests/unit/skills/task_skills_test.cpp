// The skill names a new task gets when its create command brings none, on temporary agent homes and projects.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/headless_app.h"
#include "skills/task_skills.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/skills/skill_zip_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::TempDir;
using Names = std::vector<std::string>;

constexpr std::string_view kBroken = "no front matter\n";
// The error that kBroken must produce. Built-in skills wrap it in a longer message, project skills
// pass it on bare.
constexpr std::string_view kBrokenText = "SKILL.md 缺少 YAML 元数据区";

// Gives each test its own data directory and project, so skills and preferences never mix between
// tests. Skills are added as files, and resolve() reads them again at each call, which lets a test
// change the files and ask again.
class TaskSkills : public ::testing::Test {
 protected:
  TaskSkills() : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "res"}) {
    fs::create_directories(workspace());
  }
  fs::path home() const { return temp_.path() / "data/omp-home"; }
  fs::path workspace() const { return temp_.path() / "project"; }
  // The folder and the manifest's name are set separately: prefixes in the folder name mark where
  // a skill came from, while results use the name in the manifest.
  void home_skill(std::string const& folder, std::string_view text) {
    temp_.write(fs::path("data/omp-home/skills") / folder / "SKILL.md", text);
  }
  void project_skill(std::string const& folder, std::string_view text) {
    temp_.write(fs::path("project/.omp/skills") / folder / "SKILL.md", text);
  }
  // The names go into the JSON as they are, so callers bring the quotes and commas. Each call
  // replaces the whole list.
  void disable(std::string const& names) { temp_.write("data/skill-preferences.json", R"({"disabled":[)" + names + "]}"); }
  Result<Names> resolve() { return resolve_task_skills(app_, home(), workspace()); }

  // Declared before app_ because members are initialised in this order and app_ takes its paths
  // from here.
  TempDir temp_;
  HeadlessApp app_;
};

TEST_F(TaskSkills, MergesHomeAndProjectByName) {
  EXPECT_EQ(resolve(), Names{});
  // A project folder that does not exist counts as one without skills, not as an error.
  EXPECT_EQ(resolve_task_skills(app_, home(), temp_.path() / "no-such-project"), Names{});

  home_skill("b", manifest_text("b"));
  home_skill("a", manifest_text("a"));
  home_skill("orvendale-builtin-pdf", manifest_text("pdf"));
  project_skill("a", manifest_text("a"));
  project_skill("c", manifest_text("c"));
  // "a" exists in both places and appears once. The built-in skill appears as "pdf", its manifest
  // name, and the list is sorted although "b" was written first.
  EXPECT_EQ(resolve(), (Names{"a", "b", "c", "pdf"}));

  // One set of names switches off every scope, the project's too.
  disable(R"("c", "pdf", "a")");
  EXPECT_EQ(resolve(), Names{"b"});
}

TEST_F(TaskSkills, KeepsTheSixtyFourSmallestNames) {
  // Seventy skills, created from s69 down to s00, so that keeping the first ones created would
  // give a different result.
  for (int n = 69; n >= 0; --n) home_skill(fmt::format("s{:02}", n), manifest_text(fmt::format("s{:02}", n)));
  auto const names = resolve();
  ASSERT_TRUE(names) << names.error();
  ASSERT_EQ(names->size(), kMaxTaskSkillNames);
  EXPECT_EQ(names->front(), "s00");
  // s00 to s63 are 64 names, so the six largest are dropped without an error.
  EXPECT_EQ(names->back(), "s63");
}

TEST_F(TaskSkills, BrokenSkillsFailOnlyWhereTheTaskWouldMissThem) {
  home_skill("keep", manifest_text("keep"));
  home_skill("personal", std::string(kBroken));  // a broken personal skill is the listing's business
  home_skill("orvendale-market-x", std::string(kBroken));
  // The broken personal and market skills are passed over silently, and the readable one still
  // arrives.
  EXPECT_EQ(resolve(), Names{"keep"});

  home_skill("orvendale-builtin-pdf", std::string(kBroken));
  // A broken built-in skill fails the whole call, even though "keep" could be read.
  auto failed = resolve();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), fmt::format("内置 Skill PDF 加载失败：{}", kBrokenText));
  disable(R"("PDF")");  // by its title, not its folder
  // Switching off a broken skill also switches off its error, so the call works again.
  EXPECT_EQ(resolve(), Names{"keep"});

  // One broken project skill is enough to fail the call, in spite of the good one beside it.
  project_skill("good", manifest_text("good"));
  project_skill("bad", std::string(kBroken));
  failed = resolve();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kBrokenText);  // the message alone, without the folder
}

TEST_F(TaskSkills, PassesOnTheProjectScansRefusal) {
  home_skill("keep", manifest_text("keep"));
  fs::create_directories(workspace() / ".omp");
  fs::create_directories(temp_.path() / "elsewhere");
  // The link points to an existing, empty folder, so nothing but the link itself can be the reason
  // for the refusal.
  fs::create_directory_symlink(temp_.path() / "elsewhere", workspace() / ".omp/skills");
  auto const failed = resolve();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "项目 Skill 目录 .omp/skills 类型不安全");
}

}  // namespace
}  // namespace orv
