/*
 * Checks how a task id leads to its folder without making one, through three routes.
 * find_artifact_root_in looks below the standalone root, lookup_pi_task_workspace asks the
 * in-memory registry, and the prepare_reference_workspace command goes through the dispatcher and
 * may create the folder. The first route tries several spellings of an id while the registry
 * compares it exactly, so the two must not be given one shared normalisation.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/unit/workspace/workspace_command_harness.h"
#include "workspace/pi_workspace.h"
#include "workspace/task_workspaces.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

class WorkspaceFilesArtifactRoot : public ::testing::Test {
 protected:
  fs::path home() const { return temp.path() / "omp-home"; }
  fs::path root() const { return home() / "standalone-workspaces"; }
  Result<fs::path> find(std::string_view task_id) const { return find_artifact_root_in(root(), task_id); }
  TempDir temp;
};

TEST_F(WorkspaceFilesArtifactRoot, FindsExistingFoldersAndCreatesNothing) {
  fs::create_directories(root() / "draft_abc");
  fs::create_directories(root() / "other-42");
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", root() / "linked");
  // A file in .task-map named after the task id holds the folder name to use. The blanks and the
  // line end around it are trimmed, so "mapped" leads to other-42.
  temp.write("omp-home/standalone-workspaces/.task-map/mapped", "  other-42\n");

  struct Case {
    std::string task_id;
    Result<fs::path> expected;
  };
  // The last id is a space and an ideographic space (U+3000). Both count as blank, so it is
  // reported as no task at all and not as a folder that was not found.
  for (auto const& [task_id, expected] : std::vector<Case>{
           {"draft:abc", fs::canonical(root() / "draft_abc")},
           {"draft_abc", fs::canonical(root() / "draft_abc")},
           {"abc", fs::canonical(root() / "draft_abc")},  // the second candidate
           {"mapped", fs::canonical(root() / "other-42")},
           {"linked", fail("任务工作区不可用")},  // a link is never a workspace
           {"missing", fail("任务工作区不可用")},
           {" \u3000", fail("成果文件未关联任务")},
       }) {
    EXPECT_EQ(find(task_id), expected) << task_id;
  }
  // Neither candidate for "missing" may appear on disk after the lookup.
  EXPECT_FALSE(fs::exists(root() / "missing"));
  EXPECT_FALSE(fs::exists(root() / "draft_missing"));
  // A root that could not be determined is passed in as a failure, and its own text comes back
  // unchanged.
  EXPECT_EQ(find_artifact_root_in(fail("unknown path"), "abc"), Result<fs::path>(fail("unknown path")));
}

TEST(WorkspaceFilesRegistryLookup, CopiesTheEntryOfTheExactId) {
  PiWorkspaceRegistry registry;
  ASSERT_TRUE(registry.insert("task 42", "/projects/a b"));
  EXPECT_EQ(lookup_pi_task_workspace(registry, "task 42"), Result<std::string>("/projects/a b"));
  // Trimming, replacing the space with an underscore or adding the draft prefix would each turn
  // one of these ids into a match, or a match into one of them. The registry does none of this.
  for (std::string id : {"task_42", " task 42", "task 42 ", "draft_task 42", "unknown"}) {
    EXPECT_EQ(lookup_pi_task_workspace(registry, id), Result<std::string>(fail("Pi 任务工作区不存在"))) << id;
  }
  // A poisoned registry answers with a different error even for an id it holds, so a broken state
  // is not mistaken for an unknown task.
  registry.poison_for_testing();
  EXPECT_EQ(lookup_pi_task_workspace(registry, "task 42"), Result<std::string>(fail("Pi 任务工作区状态不可用")));
}

TEST(WorkspaceFilesPrepareReference, AnswersTheFolderAsText) {
  TempDir temp;
  orv::testing::WorkspaceCommandHarness harness(temp.path() / "data");
  fs::create_directories(temp.path() / "project");
  EXPECT_EQ(harness.call("prepare_reference_workspace",
                         {{"workspace", " " + (temp.path() / "project/../project").string()}, {"threadId", ""}}),
            Result<Json>(fs::canonical(temp.path() / "project").string()));

  auto created = harness.call("prepare_reference_workspace", {{"workspace", ""}, {"threadId", "draft:任务"}});
  ASSERT_TRUE(created) << created.error();
  // The colon and the two characters after it become one underscore each: "draft" plus 1 + 2 = 3
  // underscores.
  auto const folder = temp.path() / "data" / "omp-home" / "standalone-workspaces" / "draft___";
  EXPECT_EQ(*created, Json(fs::canonical(folder).string()));

  EXPECT_EQ(harness.call("prepare_reference_workspace", {{"workspace", ""}, {"threadId", " "}}),
            Result<Json>(fail("任务工作区缺少任务标识")));
  // A number where text is expected is refused while the arguments are decoded, and the message
  // names the argument and the command.
  auto refused = harness.call("prepare_reference_workspace", {{"workspace", 1}, {"threadId", "a"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid args `workspace` for command `prepare_reference_workspace`"))
      << refused.error();
}

}  // namespace
}  // namespace orv
