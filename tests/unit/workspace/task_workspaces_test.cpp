/*
 * Checks how a task gets its working folder and how a session path is validated. A given project
 * folder wins. Otherwise the task id is turned into candidate folder names below the standalone
 * root, an existing one is reused, and a folder is created when none is found. A small map file
 * can redirect an id to another folder name. Links are refused as standalone folders and as
 * session files, since they could lead out of the application's own data.
 */
#include "workspace/task_workspaces.h"

#include <gtest/gtest.h>

#include "sessions/pi_session_path.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;
using Names = std::vector<std::string>;

TEST(TaskWorkspaceNames, CandidatesCoverBothDraftSpellings) {
  struct Case {
    std::string task_id;
    Names candidates;
  };
  // Characters outside the allowed set become one underscore each, counted by character and not by
  // byte: the six bytes in the last row give two underscores. "draft_" alone has nothing after the
  // prefix, so no second candidate is offered. That row's literal is split because a hex escape
  // would otherwise take in the digit 1.
  for (auto const& [task_id, candidates] : std::vector<Case>{
           {"abc", {"abc", "draft_abc"}},
           {"draft:abc", {"draft_abc"}},
           {"draft_abc", {"draft_abc", "abc"}},
           {"task 42", {"task_42", "draft_task_42"}},
           {"draft_", {"draft_"}},
           {"\xE4\xBB\xBB\xE5\x8A\xA1" "1", {"__1", "draft___1"}},
       }) {
    EXPECT_EQ(task_workspace_name_candidates(task_id), candidates) << task_id;
  }
}

class TaskWorkspaceTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "omp-home"; }
  fs::path root() const { return home() / "standalone-workspaces"; }
  Result<fs::path> ensure(std::string_view project, std::string_view task_id) const {
    return ensure_task_workspace_in(root(), project, task_id);
  }
  TempDir temp_;
};

TEST_F(TaskWorkspaceTest, ProjectFolderWinsAndMustBeAFolder) {
  fs::create_directories(temp_.path() / "project");
  EXPECT_EQ(ensure("  " + (temp_.path() / "project").string() + " ", "abc").value(),
            fs::canonical(temp_.path() / "project"));
  // With a project given, the standalone root is not even created.
  EXPECT_FALSE(fs::exists(root()));
  temp_.write("file", "");
  EXPECT_EQ(ensure((temp_.path() / "file").string(), "abc").error(), "项目目录不可用");
  EXPECT_EQ(ensure((temp_.path() / "missing").string(), "abc").error(), "项目目录不可用");
  // A blank project falls through to the task id, so the error is about the id and not about the
  // project folder.
  EXPECT_EQ(ensure(" ", " ").error(), "任务工作区缺少任务标识");
  EXPECT_EQ(ensure_task_workspace_in(fail("unknown path"), "", "abc").error(), "unknown path");
}

TEST_F(TaskWorkspaceTest, StandaloneFolderIsFoundAgainOrCreated) {
  // The folder is made by the call, so the call comes first.
  auto expect_folder = [&](std::string_view task_id, std::string_view folder) {
    auto const workspace = ensure("", task_id);
    // ASSERT_TRUE leaves just this lambda on failure, and the calls after it in the test still
    // run.
    ASSERT_TRUE(workspace) << task_id << ": " << workspace.error();
    EXPECT_EQ(*workspace, fs::canonical(root() / folder)) << task_id;
  };
  expect_folder("abc", "abc");
  fs::create_directories(root() / "draft_xyz");
  expect_folder("xyz", "draft_xyz");  // the second candidate exists
  // The existing draft_xyz must be reused. A new xyz beside it would split one task over two
  // folders.
  EXPECT_FALSE(fs::exists(root() / "xyz"));
  expect_folder("draft:xyz", "draft_xyz");

  temp_.write("omp-home/standalone-workspaces/.task-map/mapped", "  other-42\n");
  // A map entry that would climb out of the root is ignored, and the task falls back to a folder
  // named after its own id.
  temp_.write("omp-home/standalone-workspaces/.task-map/bad", "../escape");
  expect_folder("mapped", "other-42");
  expect_folder("bad", "bad");

  fs::create_directories(temp_.path() / "target");
  fs::create_directory_symlink(temp_.path() / "target", root() / "linked");
  // The link is refused although its target is a proper folder. A plain file of that name fails
  // later, at creation, and so has another error.
  EXPECT_EQ(ensure("", "linked").error(), "任务工作区路径不可用");
  temp_.write("omp-home/standalone-workspaces/plainfile", "");
  EXPECT_EQ(ensure("", "plainfile").error(), "无法创建任务工作区");
}

TEST_F(TaskWorkspaceTest, SessionPathMustBeARegularFileInsideTheSessionsFolder) {
  auto const session = temp_.write("omp-home/sessions/a/s.jsonl", "{}\n");
  auto const outside = temp_.write("elsewhere.jsonl", "{}\n");
  // The link lies inside the sessions folder and points to a valid session, so a check made on the
  // resolved path alone would accept it.
  fs::create_symlink(session, home() / "sessions" / "link.jsonl");
  struct Case {
    std::optional<std::string> given;
    std::string error;
  };
  for (auto const& [given, error] : std::vector<Case>{
           {"relative/s.jsonl", "Pi 会话路径必须是绝对路径"},
           {(home() / "sessions/none.jsonl").string(), "Pi 会话文件不存在"},
           {(home() / "sessions/a").string(), "Pi 会话路径不是受支持的普通文件"},
           {(home() / "sessions/link.jsonl").string(), "Pi 会话路径不是受支持的普通文件"},
           {outside.string(), "Pi 会话路径必须位于应用私有 sessions 目录"},
       }) {
    EXPECT_EQ(validate_pi_session_path(given, home()).error(), error) << given.value_or("");
  }
  // The accepted path is trimmed and returned in canonical form.
  EXPECT_EQ(validate_pi_session_path(" " + session.string() + "\n", home()).value(), fs::canonical(session).string());
  // No path and a blank path both mean that no session was given, which is a success with an empty
  // value.
  EXPECT_EQ(validate_pi_session_path(std::nullopt, home()).value(), std::nullopt);
  EXPECT_EQ(validate_pi_session_path("  ", home()).value(), std::nullopt);
  // The session file exists here. The error comes from the home folder, whose sessions folder
  // cannot be resolved.
  EXPECT_EQ(validate_pi_session_path(session.string(), temp_.path() / "no-home").error(), "Pi 应用会话目录不可用");
}

}  // namespace
}  // namespace orv
