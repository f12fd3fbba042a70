/*
 * Covers how skills are found, listed, switched on and off, migrated from the older home and
 * marked with a capability type. Each fixture test builds folders below a temporary data
 * directory, calls the function on an app that points there, and compares rows, errors and files.
 * Listing also runs the migration, so problems left in the older home show up among the listing's
 * errors. A disabled name is stored in a preferences file and read back by the next listing. Two
 * hooks, one for file operations and one for the copy, create failures and races at a fixed point.
 */
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "skills/legacy_skill_migration.h"
#include "skills/personal_skill_install.h"
#include "skills/skill_inventory.h"
#include "skills/skill_list_commands.h"
#include "support/os_error.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/skills/skill_file_ops.h"
#include "tests/unit/skills/skill_zip_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::TempDir;

std::vector<std::string> names_of(std::vector<InstalledSkill> const& skills) {
  std::vector<std::string> out;
  for (auto const& skill : skills) out.push_back(skill.name);
  return out;
}

// Shared by the inventory, listing, switch, migration and capability tests, which use it under
// their own alias. The data folder exists at the start, but the skills folder does not until a
// test writes into it.
class SkillHome : public ::testing::Test {
 protected:
  SkillHome() : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "res"}) {
    fs::create_directories(temp_.path() / "data");
  }
  fs::path data() const { return temp_.path() / "data"; }
  fs::path skills() const { return data() / "omp-home/skills"; }
  // Folder name and declared name are separate arguments because several rules compare the two.
  // The base is relative to the temporary root, so the same helper fills the agent home, a project
  // or the older home.
  fs::path skill(std::string const& folder, std::string const& name, fs::path const& base = "data/omp-home/skills") {
    return temp_.write(base / folder / "SKILL.md", manifest_text(name));
  }

  TempDir temp_;
  HeadlessApp app_;
};

using SkillInventory = SkillHome;

TEST_F(SkillInventory, ScansOnlyRealSkillFolders) {
  EXPECT_TRUE(scan_skill_root(skills(), {}).skills.empty());  // missing root: nothing, no error

  skill("orvendale-builtin-pdf", "pdf");
  skill("orvendale-market-abc", "mkt");
  // The prefix must match in case and include its hyphen. This folder and "orvendale-builtin"
  // therefore count as the user's own, while "orvendale-builtin-pdf" is a system skill.
  skill("Orvendale-Builtin-x", "case-differs");
  skill("orvendale-builtin", "no-hyphen");
  skill("my-skill", "mine");
  skill(".hidden", "hidden");
  skill("orvendale-builtin-pdf.orvendale-backup", "pdf");
  skill("orvendale-builtin-pdf.orvendale-backup-1-2", "pdf");
  // The name "dws" exists in this staging folder alone, so its absence from the expected rows
  // shows that such folders are skipped.
  skill("dws.orvendale-staging", "dws");
  temp_.write("data/omp-home/skills/plain-file", "x");
  // A folder without a manifest, and one whose SKILL.md is itself a folder, give neither a row nor
  // an error: the two errors expected below belong to other folders.
  fs::create_directories(skills() / "no-manifest");
  fs::create_directories(skills() / "manifest-folder/SKILL.md");
  fs::create_directory_symlink(skills() / "my-skill", skills() / "linked-skill");
  skill("linked-manifest", "x", "elsewhere");
  fs::create_directories(skills() / "linked-manifest");
  fs::create_symlink(temp_.path() / "elsewhere/linked-manifest/SKILL.md", skills() / "linked-manifest/SKILL.md");
  temp_.write("data/omp-home/skills/broken/SKILL.md", "no front matter");

  // The disabled set holds declared names: "mine" switches off the skill in the folder "my-skill".
  auto const scan = scan_skill_root(skills(), {"mine"});
  std::map<std::string, std::pair<std::string, bool>> seen;
  for (auto const& row : scan.skills) seen[row.name] = {std::string(skill_scope_text(row.scope)), row.enabled};
  EXPECT_EQ(seen, (std::map<std::string, std::pair<std::string, bool>>{
                      {"pdf", {"system", true}},
                      {"mkt", {"admin", true}},
                      {"case-differs", {"user", true}},
                      {"no-hyphen", {"user", true}},
                      {"mine", {"user", false}},
                  }));
  // A SKILL.md that is a link is followed for the kind test; the folder check then refuses the link.
  ASSERT_EQ(scan.errors.size(), 2u);
  // Collected into a set because the order in which the folders are read is not fixed.
  std::set<std::string> error_paths;
  for (auto const& error : scan.errors) error_paths.insert(error.path);
  EXPECT_EQ(error_paths, (std::set<std::string>{(skills() / "broken/SKILL.md").string(), (skills() / "linked-manifest/SKILL.md").string()}));
}

TEST_F(SkillInventory, SortsByNameBytesAndKeepsEqualNamesInOrder) {
  std::vector<InstalledSkill> skills;
  for (auto const& [name, description] : std::vector<std::pair<std::string, std::string>>{
           {"b", "1"}, {"a", "2"}, {"B", "3"}, {"ab", "4"}, {"a", "5"}}) {
    skills.push_back({.name = name, .description = description, .path = "", .scope = SkillScope::User, .enabled = true});
  }
  // Bytes decide, so "B" (0x42) comes before "a" (0x61), and "a" comes before the longer "ab".
  sort_skills_by_name(skills);
  EXPECT_EQ(names_of(skills), (std::vector<std::string>{"B", "a", "a", "ab", "b"}));
  // The two skills named "a" went in with descriptions "2" and "5" and must come out in that
  // order, which calls for a stable sort.
  EXPECT_EQ(skills[1].description, "2");
  EXPECT_EQ(skills[2].description, "5");
}

using SkillListing = SkillHome;

TEST_F(SkillListing, ListsHomeThenProjectSkillsAndErrorsInOrder) {
  skill("shared", "shared");
  temp_.write("data/omp-home/skills/bad/SKILL.md", "no front matter");
  auto const project = temp_.path() / "project";
  skill("shared", "shared", "project/.omp/skills");
  temp_.write("project/.pi/skills/bad/SKILL.md", "no front matter");
  skill("Foo", "foo", "data/codex-home/skills");  // a migration problem

  auto const listed = collect_installed_skills(app_, project.string());
  ASSERT_TRUE(listed) << listed.error();
  auto const& data = (*listed)["data"][0];
  EXPECT_EQ(data["cwd"], project.string());
  // A skill of the same name in the home and in the project is listed twice, told apart by its
  // scope; neither hides the other.
  ASSERT_EQ(data["skills"].size(), 2u);
  EXPECT_EQ(data["skills"][0]["scope"], "user");
  EXPECT_EQ(data["skills"][1]["scope"], "repo");
  ASSERT_EQ(data["errors"].size(), 3u);
  // The errors come in a fixed order: the home scan, the project scan, then the migration.
  EXPECT_EQ(data["errors"][0]["path"], (skills() / "bad/SKILL.md").string());
  EXPECT_EQ(data["errors"][1]["path"], (project / ".pi/skills/bad/SKILL.md").string());
  EXPECT_EQ(data["errors"][2]["message"], "旧版个人 Skill 的目录名与技能名称不一致，已保留原文件");

  // A blank workspace lists the agent home only and is echoed as given.
  auto const blank = collect_installed_skills(app_, "  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["data"][0]["cwd"], "  ");
  EXPECT_EQ((*blank)["data"][0]["skills"].size(), 1u);

  // A refused project scan is one row naming the workspace.
  fs::create_directories(project / ".agent");
  // A plain file where a skills folder is expected makes the whole project scan fail.
  temp_.write("project/.agent/skills", "a file");
  auto const refused = collect_installed_skills(app_, project.string());
  ASSERT_TRUE(refused);
  auto const& errors = (*refused)["data"][0]["errors"];
  // The count stays at three because the row naming the workspace takes the place of the project's
  // broken manifest. The home error still comes before it and the migration problem after it.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1]["path"], project.string());
}

using SkillSwitch = SkillHome;

TEST_F(SkillSwitch, RefusesAnythingButAHomeSkillManifestWithItsExactName) {
  auto const manifest = skill("my-skill", "my-skill").string();
  auto const project = skill("proj", "proj", "project/.omp/skills").string();
  // The file exists with a valid content, so its refusal below is due to the lower-case file name
  // and not to a missing file.
  temp_.write("data/omp-home/skills/lower/skill.md", manifest_text("lower"));
  std::string const invalid = "Skill 路径或名称无效";
  struct Case {
    std::string path;
    std::string name;
    std::string expected;
  };
  // In turn: a skill outside the agent home, a name with a leading blank, a name in other case, a
  // folder instead of its manifest, a manifest in lower case, and a well-formed path to nothing.
  // The last has its own message because its form is valid.
  for (auto const& [path, name, expected] : std::vector<Case>{
           {project, "proj", invalid},
           {manifest, " my-skill", invalid},
           {manifest, "My-skill", invalid},
           {(skills() / "my-skill").string(), "my-skill", invalid},
           {(skills() / "lower/skill.md").string(), "lower", invalid},
           {(skills() / "missing/SKILL.md").string(), "missing", "Skill 文件不存在"},
       }) {
    auto const switched = set_skill_enabled(app_, path, name, false);
    ASSERT_FALSE(switched) << path << " " << name;
    EXPECT_EQ(switched.error(), expected) << path << " " << name;
  }
  // None of the refusals may have written anything.
  EXPECT_FALSE(fs::exists(data() / "skill-preferences.json"));

  TempDir empty;
  // This app's data directory is empty. Without a skills folder to compare with, the call fails
  // before the otherwise valid manifest can matter.
  HeadlessApp bare(HeadlessApp::Paths{empty.path(), empty.path(), empty.path()});
  auto const no_folder = set_skill_enabled(bare, manifest, "my-skill", false);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Skill 目录不可用");
}

TEST_F(SkillSwitch, SwitchesOffAndOnThroughTheListing) {
  auto const manifest = skill("orvendale-market-abc", "mkt").string();
  // An unreadable preferences file counts as an empty one and is replaced by the next switch, so
  // it cannot block the user.
  temp_.write("data/skill-preferences.json", "{not json");
  // Blanks around the path are trimmed, unlike those around the name, which the test above
  // refuses.
  auto const off = set_skill_enabled(app_, " " + manifest + "\n", "mkt", false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->dump(), R"({"effectiveEnabled":false})");
  EXPECT_EQ(testing::file_text(data() / "skill-preferences.json"), R"({"disabled":["mkt"]})");
  auto const listed = collect_installed_skills(app_, "");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["data"][0]["skills"][0]["enabled"], false);

  ASSERT_TRUE(set_skill_enabled(app_, manifest, "mkt", true));
  // Switching back on removes the name and leaves an empty list; the file itself stays.
  EXPECT_EQ(testing::file_text(data() / "skill-preferences.json"), R"({"disabled":[]})");
}

TEST_F(SkillSwitch, ConcurrentSwitchesKeepEveryName) {
  std::vector<std::string> manifests;
  for (int index = 0; index < 100; ++index) manifests.push_back(skill(fmt::format("s{}", index), fmt::format("s{}", index)).string());
  // The threads take the indexes 0 to 49 and 50 to 99, so no name is switched twice and the final
  // count must be exactly 100.
  auto run = [&](int first) {
    for (int index = first; index < first + 50; ++index) {
      EXPECT_TRUE(set_skill_enabled(app_, manifests[index], fmt::format("s{}", index), false));
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 50);
  a.join();
  b.join();
  // A switch changes a list that is stored as one file. If two threads could read the same old
  // list, the later write would drop the other's name and the count would fall short.
  EXPECT_EQ(load_skill_preferences(app_).disabled.size(), 100u);
}

TEST_F(SkillSwitch, AFailedWriteKeepsTheOldFile) {
  auto const manifest = skill("my-skill", "my-skill").string();
  temp_.write("data/skill-preferences.json", R"({"disabled":["other"]})");
  testing::HookedFileOperations ops;
  // The new preferences reach their final name by a rename, so refusing just that one stands for a
  // disk that fills up at the last moment.
  ops.on_rename = [](fs::path const&, fs::path const& to) -> std::optional<Status> {
    if (to.filename() == "skill-preferences.json") return fail(os_error_text(ENOSPC));
    return std::nullopt;
  };
  auto const switched = set_skill_enabled(app_, manifest, "my-skill", false);
  ASSERT_FALSE(switched);
  // The system's text is searched for and not compared, as the message may say more around it.
  EXPECT_NE(switched.error().find(os_error_text(ENOSPC)), std::string::npos) << switched.error();
  EXPECT_EQ(testing::file_text(data() / "skill-preferences.json"), R"({"disabled":["other"]})");
}

using SkillMigration = SkillHome;

TEST_F(SkillMigration, CopiesValidLegacySkillsOnceAndWritesTheMarker) {
  skill("foo", "foo", "data/codex-home/skills");
  temp_.write("data/codex-home/skills/foo/notes.txt", "n");
  // These folders have valid manifests that match their names, so the name alone is the reason to
  // skip them.
  for (auto const& skipped : {".git", "orvendale-builtin-pdf", "dws", "github-workflow"}) skill(skipped, skipped, "data/codex-home/skills");
  skill("bar", "bar", "data/codex-home/skills");
  // The clash is on the declared name: "bar" lives in a folder called other-folder, and the older
  // folder bar is still not copied.
  skill("other-folder", "bar");  // the agent home declares bar already
  // Stands for an interrupted earlier run. What it left must be cleared, not mixed into the new
  // copy.
  fs::create_directories(skills() / ".codex-migration-foo.staging/stale");

  auto const problems = migrate_legacy_personal_skills(app_);
  // The streamed message is evaluated only when the assertion fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front().message;
  EXPECT_EQ(testing::file_text(skills() / "foo/notes.txt"), "n");
  // The migration copies and does not move; the older home keeps its files.
  EXPECT_TRUE(fs::exists(data() / "codex-home/skills/foo/notes.txt"));
  EXPECT_FALSE(fs::exists(skills() / "bar"));
  for (auto const& skipped : {".git", "orvendale-builtin-pdf", "dws", "github-workflow"}) EXPECT_FALSE(fs::exists(skills() / skipped));
  EXPECT_FALSE(fs::exists(skills() / ".codex-migration-foo.staging"));
  EXPECT_EQ(testing::file_text(data() / ".orvendale-codex-skills-migrated-v1"), "codex-home/skills -> omp-home/skills\n");
  EXPECT_EQ(testing::file_text(data() / ".orvendale-codex-skills-migrated-v1").size(), 37u);

  // Once marked, nothing is looked at again.
  skill("late", "late", "data/codex-home/skills");
  // "late" is a valid skill that would have been copied, so its absence shows that the marker ends
  // the work early.
  EXPECT_TRUE(migrate_legacy_personal_skills(app_).empty());
  EXPECT_FALSE(fs::exists(skills() / "late"));
}

TEST_F(SkillMigration, ProblemsKeepTheMarkerAway) {
  skill("Foo", "foo", "data/codex-home/skills");
  // The second round must report the same problem again. With the marker written after the first,
  // it would report nothing and the skill would be forgotten.
  for (int run = 0; run < 2; ++run) {
    auto const problems = migrate_legacy_personal_skills(app_);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, data() / "codex-home/skills/Foo");
    EXPECT_EQ(problems[0].message, "旧版个人 Skill 的目录名与技能名称不一致，已保留原文件");
  }
  // Clears the first problem so that the next run reports just the linked file.
  fs::remove_all(data() / "codex-home/skills/Foo");

  skill("linked", "linked", "data/codex-home/skills");
  temp_.write("private.txt", "secret");
  // Copying through the link would bring a file from outside the skill into the agent home, so the
  // whole skill is refused.
  fs::create_symlink(temp_.path() / "private.txt", data() / "codex-home/skills/linked/leak.txt");
  auto const problems = migrate_legacy_personal_skills(app_);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message, "旧版个人 Skill 自动迁移失败，已保留原文件：Skill 中不能包含符号链接");
  EXPECT_FALSE(fs::exists(skills() / ".codex-migration-linked.staging"));
  EXPECT_FALSE(fs::exists(skills() / "linked"));
  EXPECT_FALSE(fs::exists(data() / ".orvendale-codex-skills-migrated-v1"));

  // A file now takes the place of the folder, which must be reported as a problem and not treated
  // as a home without skills.
  fs::remove_all(data() / "codex-home/skills");
  temp_.write("data/codex-home/skills", "a file");
  auto const file = migrate_legacy_personal_skills(app_);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].message, "旧版个人 Skill 目录不是文件夹，未执行自动迁移");
}

TEST_F(SkillMigration, ALinkFoundDuringTheCopyLeavesNoStaging) {
  skill("racy", "racy", "data/codex-home/skills");
  temp_.write("data/codex-home/skills/racy/data.txt", "public");
  temp_.write("private.txt", "secret");
  // data.txt is a regular file when the migration starts and becomes a link in the middle of it. A
  // check made before the copy cannot see this, so the copy has to notice links itself.
  set_skill_copy_hook_for_testing([&](fs::path const& path) {
    if (path.filename() != "data.txt") return;
    fs::remove(path);
    fs::create_symlink(temp_.path() / "private.txt", path);
  });
  auto const problems = migrate_legacy_personal_skills(app_);
  // Cleared before the assertions: the hook captures the fixture by reference, and a failing
  // ASSERT would return with it still installed.
  set_skill_copy_hook_for_testing(nullptr);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message, "旧版个人 Skill 自动迁移失败，已保留原文件：Skill 中不能包含符号链接");
  EXPECT_FALSE(fs::exists(skills() / ".codex-migration-racy.staging"));
  EXPECT_FALSE(fs::exists(skills() / "racy"));
}

TEST_F(SkillMigration, ConcurrentListingsCopyASkillOnce) {
  skill("foo", "foo", "data/codex-home/skills");
  // Atomic because the hook may run on either of the two threads.
  std::atomic<int> copies = 0;
  set_skill_copy_hook_for_testing([&](fs::path const& path) {
    if (path.filename() == "SKILL.md") ++copies;
  });
  std::thread a([&] { EXPECT_TRUE(collect_installed_skills(app_, "")); });
  std::thread b([&] { EXPECT_TRUE(collect_installed_skills(app_, "")); });
  a.join();
  b.join();
  set_skill_copy_hook_for_testing(nullptr);
  // Both listings start the migration, and a single copy of SKILL.md shows that the second waited
  // for or recognised the work of the first.
  EXPECT_EQ(copies.load(), 1);
  EXPECT_TRUE(fs::exists(skills() / "foo/SKILL.md"));
}

using SkillCapabilityTypes = SkillHome;

TEST_F(SkillCapabilityTypes, ListsValidMarkersByManifestPath) {
  EXPECT_EQ(collect_personal_capability_types(app_)->dump(), "{}");  // no skills folder yet

  struct Case {
    std::string folder;
    std::optional<std::string> marker;
    std::optional<std::string> listed;
  };
  // A line end after the marker text is tolerated, but other case, a hyphen in place of the
  // underscore, or bytes that are not UTF-8 leave the skill out without an error. The last two
  // rows have valid markers and are left out for their folder names.
  std::vector<Case> const cases = {
      {"plain", "skill", "skill"},
      {"line-end", "expert\n", "expert"},
      {"team", "expert_team", "expert_team"},
      {"capital", "Expert", std::nullopt},
      {"hyphen", "expert-team", std::nullopt},
      {"not-utf8", "\xff\xfe", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {"github-workflow", "skill", std::nullopt},
      {"orvendale-market-x", "skill", std::nullopt},
  };
  for (auto const& c : cases) {
    skill(c.folder, c.folder);
    if (c.marker) temp_.write(fs::path("data/omp-home/skills") / c.folder / ".orvendale-capability-type", *c.marker);
  }
  // The linked folder leads to a skill with a valid marker, yet it must not add a second key for
  // it.
  fs::create_directory_symlink(skills() / "plain", skills() / "linked");
  auto const types = collect_personal_capability_types(app_);
  ASSERT_TRUE(types) << types.error();
  Json expected = Json::object();
  for (auto const& c : cases) {
    if (c.listed) expected[(skills() / c.folder / "SKILL.md").string()] = *c.listed;
  }
  EXPECT_EQ(*types, expected);

  // The keys are the listing's paths.
  auto const listed = collect_installed_skills(app_, "");
  ASSERT_TRUE(listed);
  bool found = false;
  // The path text must be identical in both answers, so that a caller can look up a listed skill's
  // type by its path.
  for (auto const& row : (*listed)["data"][0]["skills"]) found = found || row["path"] == (skills() / "plain/SKILL.md").string();
  EXPECT_TRUE(found);
}

// The text has no line end. A missing folder is not created; the write fails with a message that
// starts with a fixed prefix.
TEST(SkillCapabilityMarker, WritesTheBareName) {
  TempDir temp;
  ASSERT_TRUE(write_capability_type_marker(temp.path(), PersonalCapabilityType::ExpertTeam));
  EXPECT_EQ(testing::file_text(temp.path() / ".orvendale-capability-type"), "expert_team");
  auto const missing = write_capability_type_marker(temp.path() / "missing", PersonalCapabilityType::Skill);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法保存个人能力类型：")) << missing.error();
}

}  // namespace
}  // namespace orv
