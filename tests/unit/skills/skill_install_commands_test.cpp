/*
 * Drives the commands that install a skill from a picked folder or from a running task's
 * workspace, cancel such an install, and report a package's figures before an upload. The
 * generated-skill tests share a registry of running installs, keyed by thread and call id, whose
 * entries carry a cancel flag that the job reads. They pass their own job functions to hold, fail
 * or throw at will, and check that the registry is empty again afterwards. The remaining tests go
 * through the command layer with JSON arguments.
 */
#include <future>

#include <gtest/gtest.h>

#include "skills/skill_install_commands.h"
#include "skills/skill_market_commands.h"
#include "support/files.h"
#include "tests/unit/skills/skill_market_test_support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::manifest_text;
using testing::SkillMarketCommands;

// Registers a workspace for thread "t1" that holds one valid skill folder, "gen-skill". The job is
// a parameter of install(), so a test can replace the copying and leave the checks around it in
// place.
class GeneratedSkillInstall : public ::testing::Test {
 protected:
  GeneratedSkillInstall() {
    // write() gives the path of SKILL.md. Its parent is gen-skill and the next one up is task,
    // which is the workspace.
    workspace_ = commands_.service->temp.write("task/gen-skill/SKILL.md", manifest_text("gen-skill")).parent_path().parent_path();
    EXPECT_TRUE(commands_.workspaces->insert("t1", workspace_));
  }

  Result<InstalledSkillResult> install(std::string call_id, std::string relative_path, GeneratedSkillJob const& job,
                                       std::string thread_id = "t1") {
    return install_generated_skill_command(commands_.service->app, *commands_.workspaces, state_,
                                           {std::move(thread_id), std::move(call_id), std::move(relative_path),
                                            PersonalCapabilityType::Expert},
                                           job);
  }
  // An entry left behind would keep its key busy and block a later install with the same call id.
  bool registry_empty() { return state_.installs->lock_ignoring_poison()->empty(); }

  SkillMarketCommands commands_;
  GeneratedSkillInstallState state_;
  fs::path workspace_;
};

TEST_F(GeneratedSkillInstall, IsConfinedToAFolderOfTheTasksWorkspace) {
  auto const outside = commands_.service->temp.write("elsewhere/x/SKILL.md", manifest_text("x")).parent_path();
  // The link lies inside the workspace by name but leads outside it, so a check of the path text
  // alone would let it through.
  fs::create_directory_symlink(outside, workspace_ / "link-out");
  commands_.service->temp.write("task/notes.txt", "text");
  std::string const not_separate = "生成 Skill 必须位于当前任务工作区内的独立文件夹";
  std::string const not_relative = "生成 Skill 路径必须是当前任务工作区内的相对路径";
  struct Case {
    std::string thread_id;
    std::string call_id;
    std::string relative_path;
    std::string expected;
  };
  // The messages separate two stages. A path with ".." or an absolute one is refused for its form,
  // even where "gen-skill/../gen-skill" would end at a valid folder. The workspace itself, a link
  // leading out and a plain file are well formed but are not a separate folder in it.
  std::vector<Case> const cases = {
      {"t1", "c1", ".", not_separate},
      {"t1", "c1", "gen-skill/../gen-skill", not_relative},
      {"t1", "c1", outside.string(), not_relative},
      {"t1", "c1", "link-out", not_separate},
      {"t1", "c1", "notes.txt", not_separate},
      {"t1", "c1", "missing", "生成 Skill 文件夹不存在"},
      {"t9", "c1", "gen-skill", "Pi 任务工作区不存在"},
      {"t1", "  ", "gen-skill", "Skill 安装请求缺少调用标识"},
  };
  for (auto const& c : cases) {
    auto answer = install(c.call_id, c.relative_path, install_generated_skill_job, c.thread_id);
    ASSERT_FALSE(answer) << c.relative_path;
    EXPECT_EQ(answer.error(), c.expected) << c.relative_path;
    // The real job is used here, so a refusal that came too late would show as a copied folder.
    EXPECT_FALSE(fs::exists(commands_.skills() / "x")) << c.relative_path;
    EXPECT_FALSE(fs::exists(commands_.skills() / "gen-skill")) << c.relative_path;
    EXPECT_TRUE(registry_empty()) << c.relative_path;
  }
}

TEST_F(GeneratedSkillInstall, OneInstallPerKeyAndACancelReachesItByTheTrimmedCallId) {
  // The two promises fix the order: entered reports that the job is running, and release keeps it
  // there until the cancel has been made.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  GeneratedSkillJob const held = [&](AppHandle&, fs::path const& folder, PersonalCapabilityType,
                                     std::atomic<bool> const& cancel) -> Result<InstalledSkillResult> {
    entered.set_value();
    // The time limit matters when an assertion ends the test early. The future from std::async
    // waits for its task when destroyed, and without a limit it would wait for a release that
    // never comes.
    if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return fail("latch timed out");
    if (cancel.load()) return fail(std::string(kSkillInstallCancelledText));
    return InstalledSkillResult{"gen-skill", folder.string()};
  };
  auto first = std::async(std::launch::async, [&] { return install(" c1 ", "gen-skill", held); });
  entered.get_future().wait();
  // The refusal has to come before the job runs, as a second entered.set_value() would throw.
  auto busy = install(" c1 ", "gen-skill", held);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "这个 Skill 安装请求正在执行");
  // Another thread's cancel reaches nothing; this thread's, by the call id without its blanks, reaches it.
  ASSERT_TRUE(cancel_generated_skill_install(state_, "t2", "c1"));
  // One install is running, so the first entry is the one under test. Its flag must still be down
  // although the call id "c1" matched, since the thread did not.
  EXPECT_FALSE(state_.installs->lock_ignoring_poison()->begin()->second->load());
  ASSERT_TRUE(cancel_generated_skill_install(state_, "t1", "c1"));
  // Released after the cancel, so the job is certain to find the flag set when it reads it.
  release.set_value();
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), kSkillInstallCancelledText);
  EXPECT_TRUE(registry_empty());

  // After a cancel, a failure, a throwing job and a success, the key installs again each time.
  GeneratedSkillJob const failing = [](auto&, auto const&, auto, auto const&) -> Result<InstalledSkillResult> {
    return fail("复制失败");
  };
  GeneratedSkillJob const throwing = [](auto&, auto const&, auto, auto const&) -> Result<InstalledSkillResult> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(install(" c1 ", "gen-skill", failing).error(), "复制失败");
  // An exception from the job is turned into an error result and does not reach the caller; the
  // key must be freed on this path too.
  auto thrown = install(" c1 ", "gen-skill", throwing);
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().starts_with("Skill 安装后台任务异常：")) << thrown.error();
  EXPECT_TRUE(registry_empty());
  auto installed = install(" c1 ", "gen-skill", install_generated_skill_job);
  ASSERT_TRUE(installed) << installed.error();
  // The fixture installs with the Expert type, and the real job stores it as "expert" in a marker
  // file inside the installed folder.
  EXPECT_EQ(read_file_text(commands_.skills() / "gen-skill/.orvendale-capability-type").value_or(""), "expert");
  EXPECT_TRUE(registry_empty());
}

// A blank call id means the same as none: the flag goes up for both installs of "t1", while the
// one of "t2" with the same call id as the first is untouched.
TEST(GeneratedSkillCancel, FlagsTheWholeThreadWithoutOrWithABlankCallId) {
  GeneratedSkillInstallState state;
  auto a = begin_generated_skill_install(state, "t1", "c1");
  auto b = begin_generated_skill_install(state, "t1", "c2");
  auto other = begin_generated_skill_install(state, "t2", "c1");
  ASSERT_TRUE(a && b && other);
  ASSERT_TRUE(cancel_generated_skill_install(state, "t1", "  "));
  EXPECT_TRUE(a->cancel_flag() && b->cancel_flag());
  EXPECT_FALSE(other->cancel_flag());
  ASSERT_TRUE(cancel_generated_skill_install(state, "t2", std::nullopt));
  EXPECT_TRUE(other->cancel_flag());
  // After poisoning, both beginning and cancelling must answer with the fixed text and not go on
  // with a registry in a doubtful state.
  state.installs->poison_for_testing();
  EXPECT_EQ(cancel_generated_skill_install(state, "t1", "c1").error(), kGeneratedSkillStateUnavailableText);
  EXPECT_EQ(begin_generated_skill_install(state, "t3", "c1").error(), kGeneratedSkillStateUnavailableText);
}

TEST(SkillInstallCommands, InstallAFolderAndARunningTasksGeneratedSkillWithTheirCapabilityMarkers) {
  SkillMarketCommands commands;
  auto const folder = commands.service->temp.write("picked/my-skill/SKILL.md", manifest_text("my-skill")).parent_path();
  auto picked = commands.call("install_skill", {{"sourcePath", folder.string()}, {"capabilityType", "expert_team"}});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, (Json{{"name", "my-skill"}, {"path", (commands.skills() / "my-skill").string()}}));
  EXPECT_EQ(read_file_text(commands.skills() / "my-skill/.orvendale-capability-type").value_or(""), "expert_team");
  EXPECT_FALSE(commands.call("install_skill", {{"sourcePath", folder.string()}, {"capabilityType", "Skill"}}));

  // As in the fixture, the workspace is two levels above the manifest. It is registered first
  // because the command finds it by thread id.
  auto const workspace = commands.service->temp.write("task/gen/SKILL.md", manifest_text("gen")).parent_path().parent_path();
  ASSERT_TRUE(commands.workspaces->insert("t1", workspace));
  auto generated = commands.call("install_generated_skill", {{"threadId", "t1"}, {"callId", "c1"}, {"relativePath", "gen"},
                                                             {"capabilityType", "skill"}});
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ((*generated)["name"], "gen");
  EXPECT_EQ(read_file_text(commands.skills() / "gen/.orvendale-capability-type").value_or(""), "skill");
  // Nothing is running any more. A cancel that finds no install still succeeds and answers null.
  EXPECT_EQ(commands.call("cancel_generated_skill_install", {{"threadId", "t1"}}), Result<Json>(Json(nullptr)));
}

TEST(SkillMarketPreflight, ReportsThePackersFiguresInOrderAndSendsNothing) {
  SkillMarketCommands commands;
  // The folder name differs from the name in the manifest, so the answer shows which of the two is
  // reported.
  auto const folder = commands.service->temp.write("work/odd-name/SKILL.md", manifest_text("demo-skill")).parent_path();
  commands.service->temp.write("work/odd-name/notes/a.txt", "12345");
  auto const package = prepare_skill_package(folder.string());
  ASSERT_TRUE(package);
  auto answer = commands.call("skill_market_preflight", {{"sourcePath", folder.string()}});
  ASSERT_TRUE(answer) << answer.error();
  // The two files give a source size of the manifest plus the 5 bytes of "12345". Archive size and
  // hash must equal those of a package built directly from the same folder.
  EXPECT_EQ(*answer, (Json{{"name", "demo-skill"},
                           {"fileCount", 2},
                           {"sourceBytes", manifest_text("demo-skill").size() + 5},
                           {"archiveBytes", package->archive.size()},
                           {"sha256", package->sha256}}));
  // Checks on the text that the name comes first: the expected string is exactly 20 characters
  // long.
  EXPECT_EQ(to_ordered_json(*skill_market_preflight_job(folder.string())).dump().substr(0, 20),
            R"({"name":"demo-skill")");
  auto const broken = commands.service->temp.write("work/broken/SKILL.md", "no front matter").parent_path();
  auto refused = commands.call("skill_market_preflight", {{"sourcePath", broken.string()}});
  ASSERT_FALSE(refused);
  // The command passes the packer's own error on unchanged.
  EXPECT_EQ(refused.error(), prepare_skill_package(broken.string()).error());
  EXPECT_TRUE(commands.server().requests().empty());
}

}  // namespace
}  // namespace orv
