/*
 * Installs personal skills from folders and zips made in a temporary tree, then checks the
 * returned result, the exact error text and what is left on disk. A test builds a source under the
 * temporary directory, hands its path to the install job and looks in the app's skills folder,
 * which lies under the same directory. A hook that runs during the copy lets tests change files,
 * take the target name or raise the cancel flag between the job's checks and its last step. Copy
 * limits and generated paths are tested by calling their functions directly.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "skills/personal_skill_install.h"
#include "skills/skill_manifest.h"
#include "support/os_error.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/skills/skill_zip_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::TempDir;
using testing::zip_file;

// GoogleTest builds a new fixture for each test, so no test sees skills installed by another.
class SkillInstall : public ::testing::Test {
 protected:
  SkillInstall() : app_(HeadlessApp::Paths{temp_.path() / "data", temp_.path() / "logs", temp_.path() / "res"}) {}
  // The hook is set through a free function, so it would outlast the test. The test lambdas
  // capture locals and the fixture by reference, and a later copy would call into destroyed
  // objects if the hook stayed set.
  ~SkillInstall() override { set_skill_copy_hook_for_testing(nullptr); }

  fs::path skills() const { return temp_.path() / "data/omp-home/skills"; }
  // Writes just a manifest, in a folder named like the skill, and returns the full path. Tests
  // that need more files add them under the same relative folder afterwards.
  fs::path source(std::string const& name, std::string const& folder = "src") {
    temp_.write(fs::path(folder) / name / "SKILL.md", manifest_text(name));
    return temp_.path() / folder / name;
  }
  // Everything in the skills folder: an install leaves the skill and nothing else.
  std::vector<std::string> skill_entries() const {
    std::vector<std::string> out;
    // directory_iterator throws on a missing folder, and a refused install may come before the
    // skills folder exists.
    if (!fs::exists(skills())) return out;
    for (auto const& entry : fs::directory_iterator(skills())) out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::ranges::sort(out);
    return out;
  }
  Result<InstalledSkillResult> install(fs::path const& path, PersonalCapabilityType type = PersonalCapabilityType::Skill) {
    return install_skill_job(app_, path.string(), type);
  }

  // Must stay declared before app_: members are built in this order, and the app's paths are taken
  // from temp_. Destruction runs in reverse, so the directory outlives the app.
  TempDir temp_;
  HeadlessApp app_;
};

TEST_F(SkillInstall, InstallsAFolderWithItsMarker) {
  auto const folder = source("my-skill");
  temp_.write("src/my-skill/scripts/run.py", "print(1)\n");
  temp_.write("src/my-skill/.hidden", "kept");
  // The spaces and newline around the path check that the job trims its input before looking at
  // the disk.
  auto const installed = install_skill_job(app_, "  " + folder.string() + "\n", PersonalCapabilityType::Expert);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->name, "my-skill");
  EXPECT_EQ(installed->path, (skills() / "my-skill").string());
  // The doubled braces are fmt escapes for single ones. The path goes in without JSON escaping, so
  // the comparison holds as long as the temporary path has no quotes or backslashes.
  EXPECT_EQ(to_json(*installed).dump(), fmt::format(R"({{"name":"my-skill","path":"{}"}})", installed->path));
  EXPECT_EQ(testing::file_text(skills() / "my-skill/.orvendale-capability-type"), "expert");
  EXPECT_EQ(testing::file_text(skills() / "my-skill/scripts/run.py"), "print(1)\n");
  EXPECT_EQ(testing::file_text(skills() / "my-skill/.hidden"), "kept");
  EXPECT_EQ(skill_entries(), std::vector<std::string>{"my-skill"});

  // The same name again, or a name taken by a plain file, is refused without a trace.
  auto const again = install(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "个人 Skill“my-skill”已存在，请先移除旧版本");
  // A plain file takes the name, so looking just for an existing skill folder would not be enough.
  // The file stays, which is why it appears in the listing below.
  temp_.write("data/omp-home/skills/taken", "file");
  auto const taken = install(source("taken"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "个人 Skill“taken”已存在，请先移除旧版本");
  EXPECT_EQ(skill_entries(), (std::vector<std::string>{"my-skill", "taken"}));
}

TEST_F(SkillInstall, InstallsAZipAndRefusesOtherFiles) {
  // The upper-case extension checks that zips are recognised whatever the case of their suffix.
  auto const zip = temp_.path() / "Upload.ZIP";
  ASSERT_TRUE(testing::write_zip(zip, {zip_file("zipped/SKILL.md", manifest_text("zipped")), zip_file("zipped/a.txt", "a")}));
  auto const installed = install(zip, PersonalCapabilityType::ExpertTeam);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::file_text(skills() / "zipped/a.txt"), "a");
  EXPECT_EQ(testing::file_text(skills() / "zipped/.orvendale-capability-type"), "expert_team");
  EXPECT_EQ(skill_entries(), std::vector<std::string>{"zipped"});

  // The unpacked files become the skill (moved, not copied again): the root at the top of the archive with
  // nested folders, then the same name again, each leaving nothing else in the skills folder.
  auto const top = temp_.path() / "top.zip";
  ASSERT_TRUE(testing::write_zip(top, {zip_file("SKILL.md", manifest_text("top")), zip_file("docs/deep/b.md", "b"),
                                       zip_file("__MACOSX/._SKILL.md", "x")}));
  auto const at_top = install(top);
  ASSERT_TRUE(at_top) << at_top.error();
  EXPECT_EQ(at_top->path, (skills() / "top").string());
  EXPECT_EQ(testing::file_text(skills() / "top/docs/deep/b.md"), "b");
  EXPECT_EQ(testing::file_text(skills() / "top/.orvendale-capability-type"), "skill");
  EXPECT_FALSE(fs::exists(skills() / "top/__MACOSX"));
  auto const twice = install(top);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "个人 Skill“top”已存在，请先移除旧版本");
  EXPECT_EQ(skill_entries(), (std::vector<std::string>{"top", "zipped"}));

  auto const bad_zip = temp_.path() / "bad.zip";
  // The entry would land one level above the folder it is unpacked into, so the archive is refused
  // and the earlier skills stay as they were.
  ASSERT_TRUE(testing::write_zip(bad_zip, {zip_file("../x", "x")}));
  auto const refused = install(bad_zip);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Skill 压缩包包含越界路径");
  EXPECT_EQ(skill_entries(), (std::vector<std::string>{"top", "zipped"}));

  struct Case {
    fs::path path;
    std::string expected;
  };
  temp_.write("skill.tar.gz", "x");
  // The first path exists and is refused for its kind; the second does not exist and gets its own
  // message.
  for (auto const& [path, expected] : std::vector<Case>{
           {temp_.path() / "skill.tar.gz", "请选择包含 SKILL.md 的文件夹或 .zip 压缩包"},
           {temp_.path() / "missing", "所选 Skill 文件夹或压缩包不存在"},
       }) {
    auto const answer = install(path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), expected);
  }
}

// The program's own markers are not the skill's entries: a skill of exactly 1000 entries installs and is
// listed afterwards, from a folder or from a copy that already carries markers. Only markers directly in the
// skill folder are exempt; one entry more still fails.
TEST_F(SkillInstall, ItsOwnMarkersDoNotCountAgainstTheEntryLimit) {
  auto const wide = [&](std::string const& name, int entries) {
    auto const folder = source(name);
    // Starts at 1 because source() has already written SKILL.md: for 1000 entries the loop adds f1
    // to f999.
    for (int i = 1; i < entries; ++i) temp_.write(fs::path("src") / name / fmt::format("f{}", i), "");
    return folder;
  };
  auto const installed = install(wide("exactly", 1000));
  ASSERT_TRUE(installed) << installed.error();
  // The installed folder now holds the 1000 entries plus the type marker, 1001 in total, so
  // loading fails if the marker is counted.
  auto const listed = load_skill_summary(skills() / "exactly", {}, SkillScope::User);
  EXPECT_TRUE(listed) << listed.error().message;

  auto const copy = wide("copied", 1000);
  temp_.write("src/copied/.orvendale-capability-type", "expert");
  temp_.write("src/copied/.orvendale-market-sha256", std::string(64, 'a'));
  ASSERT_TRUE(install(copy));
  // The copy came with "expert" but was installed as a plain skill: the type asked for replaces
  // the marker that was brought along.
  EXPECT_EQ(testing::file_text(skills() / "copied/.orvendale-capability-type"), "skill");
  EXPECT_TRUE(read_skill_manifest_text(skills() / "copied", false));

  // SKILL.md and f1 to f998 make 999, the folder sub is the 1000th entry and the marker inside it
  // the 1001st. Folders therefore count too.
  auto const nested = wide("nested", 999);
  temp_.write("src/nested/sub/.orvendale-capability-type", "skill");
  EXPECT_EQ(install(nested).error(), "Skill 文件不能超过 1000 个");
  EXPECT_EQ(install(wide("over", 1001)).error(), "Skill 文件不能超过 1000 个");
}

TEST_F(SkillInstall, RefusesReservedNames) {
  // "orvendale-mine" shows that the prefix itself is reserved, not just its builtin and market
  // forms.
  for (std::string const name : {"orvendale-builtin-pdf", "orvendale-market-x", "orvendale-mine", "github-workflow", "dws"}) {
    auto const refused = install(source(name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), fmt::format("个人 Skill 名称“{}”为系统保留，请修改 SKILL.md 中的 name", name));
  }
  EXPECT_TRUE(install(source("dws-helper"))) << "only the exact connector names are reserved";
}

TEST_F(SkillInstall, CopyLimits) {
  struct Case {
    int files;
    std::uint64_t size;
    std::optional<std::string> expected;
  };
  // The limits are inclusive: 100 files of 524288 bytes are exactly 52428800 bytes, or 50MB, and
  // pass, while one more file fails. 524289 is one byte over the limit for a single file.
  for (auto const& [files, size, expected] : std::vector<Case>{
           {100, 524288, std::nullopt},
           {101, 524288, "Skill 总大小不能超过 50MB"},
           {1000, 1, std::nullopt},
           {1001, 1, "Skill 文件不能超过 1000 个"},
           {1, 524289, "Skill 单个资源不能超过 512KB"},
       }) {
    TempDir tree;
    for (int index = 0; index < files; ++index) {
      auto const path = tree.path() / fmt::format("f{}", index);
      // resize_file needs an existing file, so an empty one is made first and then stretched to
      // size without writing its contents.
      std::ofstream(path).close();
      fs::resize_file(path, size);
    }
    std::size_t file_count = 0;
    std::uint64_t bytes = 0;
    auto const copied = copy_skill_tree_checked(tree.path(), temp_.path() / "copy", file_count, bytes);
    // Success becomes nullopt, so one comparison covers both accepted and refused cases.
    EXPECT_EQ(copied ? std::nullopt : std::optional(copied.error()), expected) << files << " x " << size;
    // A refused copy may leave part of its files behind, and the next case uses the same target.
    fs::remove_all(temp_.path() / "copy");
  }
}

TEST_F(SkillInstall, RefusesLinksBeforeAndDuringTheCopy) {
  temp_.write("private.txt", "secret");
  auto const linked = source("linked");
  fs::create_symlink(temp_.path() / "private.txt", linked / "leak.txt");
  auto const before = install(linked);
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().find("符号链接"), std::string::npos) << before.error();

  // A file swapped for a link after the checks: the copy opens without following it.
  auto const swapped = source("swapped");
  temp_.write("src/swapped/data.txt", "public");
  // Other files pass through untouched. The swap happens after the link check has seen a regular
  // file, so the refusal has to come from the copy itself.
  set_skill_copy_hook_for_testing([&](fs::path const& path) {
    if (path.filename() != "data.txt") return;
    fs::remove(path);
    fs::create_symlink(temp_.path() / "private.txt", path);
  });
  auto const during = install(swapped);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "Skill 中不能包含符号链接");
  EXPECT_TRUE(skill_entries().empty());
}

TEST_F(SkillInstall, NeverReplacesASkillInstalledMeanwhile) {
  auto const folder = source("racer");
  // The name is free when the job first checks it and taken by the time the copy ends. The error
  // is therefore the system's EEXIST and not the "already exists" text of the first check.
  set_skill_copy_hook_for_testing([&](fs::path const&) { temp_.write("data/omp-home/skills/racer/SKILL.md", "theirs"); });
  auto const raced = install(folder);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), "安装 Skill 失败：" + os_error_text(EEXIST));
  EXPECT_EQ(testing::file_text(skills() / "racer/SKILL.md"), "theirs");
  // Also shows that the files copied so far are cleared away after the failed last step.
  EXPECT_EQ(skill_entries(), std::vector<std::string>{"racer"});
}

TEST_F(SkillInstall, CancelsBeforeTheChecksAndBeforeTheRename) {
  auto const folder = source("gen-skill", "workspace");
  std::atomic<bool> cancel = true;
  auto const early = install_generated_skill_job(app_, folder, PersonalCapabilityType::Skill, cancel);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kSkillInstallCancelledText);

  cancel = false;
  // The flag goes up once copying has begun, so the job must look at it again before the skill
  // gets its final name.
  set_skill_copy_hook_for_testing([&](fs::path const&) { cancel = true; });
  auto const late = install_generated_skill_job(app_, folder, PersonalCapabilityType::Skill, cancel);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kSkillInstallCancelledText);
  EXPECT_TRUE(skill_entries().empty());

  // Left in place, the hook would raise the flag again and cancel the third run too.
  set_skill_copy_hook_for_testing(nullptr);
  cancel = false;
  auto const installed = install_generated_skill_job(app_, folder, PersonalCapabilityType::Skill, cancel);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->path, (temp_.path() / "data/omp-home/skills/gen-skill").string());
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));  // the workspace copy stays
}

TEST(SkillInstallPaths, GeneratedSkillPaths) {
  std::string const refused = "生成 Skill 路径必须是当前任务工作区内的相对路径";
  struct Case {
    std::string_view path;
    std::optional<std::string> accepted;
  };
  // Outer blanks are trimmed but a leading "./" is kept. Two dots are refused as a whole path
  // component, not inside a name such as "a..b". Backslashes and drive letters are refused
  // although they are legal in POSIX file names.
  for (auto const& [path, accepted] : std::vector<Case>{
           {".", "."},
           {" ./skills/new-skill ", "./skills/new-skill"},
           {"skills/a..b", "skills/a..b"},
           {"../x", std::nullopt},
           {"skills/../../x", std::nullopt},
           {"C:/x", std::nullopt},
           {"\\x", std::nullopt},
           {"skills\\x", std::nullopt},
           {"/abs", std::nullopt},
           {"  ", std::nullopt},
       }) {
    auto const checked = validate_generated_skill_path(path);
    if (accepted) {
      ASSERT_TRUE(checked) << path;
      EXPECT_EQ(*checked, *accepted);
    } else {
      ASSERT_FALSE(checked) << path;
      EXPECT_EQ(checked.error(), refused);
    }
  }
}

}  // namespace
}  // namespace orv
