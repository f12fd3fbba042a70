/*
 * Checks the creation of a git worktree for a thread: how its name is derived, where its folder
 * lands, and which error text comes back when git refuses. The name is tested as a plain function;
 * the other tests run git on repositories in a temporary folder. A fake clock fixes the seconds in
 * the name, so folder and branch can be compared exactly. The last test makes the same request
 * through the dispatcher and requires the answer before the call returns.
 */
#include "workspace/git_worktree.h"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "tests/support/fake_clock.h"
#include "tests/unit/workspace/git_test_repository.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::FakeClock;
using orv::testing::fixture_git;
using orv::testing::IsolatedGitEnvironment;
using orv::testing::make_repository;
using orv::testing::TempDir;

std::chrono::system_clock::time_point at_seconds(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// Characters other than ASCII letters and digits are skipped before the cut to eight, so
// "draft:ab-12" becomes "draftab1". If nothing is left the name falls back to "task". Time is cut
// to whole seconds, so 5.999 gives 5, and a negative time gives 0.
TEST(GitWorktreeName, KeepsEightAsciiLettersOrDigitsAndTheSeconds) {
  struct Case {
    std::string thread_id;
    std::chrono::system_clock::time_point now;
    std::string name;
  };
  for (auto const& [thread_id, now, name] : std::vector<Case>{
           {"thread-7f3a9c21e5", at_seconds(1700000000), "thread7f-1700000000"},
           {"draft:ab-12", at_seconds(5), "draftab1-5"},
           {"ÄbcDé9", at_seconds(5) + 999ms, "bcD9-5"},  // letters outside ASCII are dropped
           {"任务，一", at_seconds(7), "task-7"},
           {"", at_seconds(7), "task-7"},
           {"x", at_seconds(-3), "x-0"},  // a clock before 1970
       }) {
    EXPECT_EQ(git_worktree_name(thread_id, now), name) << thread_id;
  }
}

class GitWorktreeTest : public ::testing::Test {
 protected:
  // The tests' repositories sit directly in the temporary folder, so this sibling folder is shared
  // by all of them.
  fs::path worktrees() const { return temp_.path() / ".quorl-worktrees"; }
  IsolatedGitEnvironment environment_;
  TempDir temp_;
  FakeClock clock_{at_seconds(1700000000)};
};

TEST_F(GitWorktreeTest, WorktreeOfASubfolderWorkspaceLandsBesideTheRepository) {
  auto const repo = make_repository(temp_);
  fs::create_directories(repo / "sub");

  auto const folder = create_git_worktree((repo / "sub").string(), "draft:ab-123456", clock_);
  ASSERT_TRUE(folder) << folder.error();
  // The folder name starts with the repository's own name, "repo", although the workspace passed
  // in was "sub".
  EXPECT_EQ(*folder, (worktrees() / "repo-draftab1-1700000000").string());
  EXPECT_TRUE(fs::exists(fs::path(*folder) / "tracked.txt"));
  // The plus sign is git's mark for a branch that is checked out in another worktree.
  EXPECT_EQ(fixture_git(repo, {"branch", "--list", "quorl/*"}), "+ quorl/draftab1-1700000000\n");
  // The new branch starts at the commit the repository is on.
  EXPECT_EQ(fixture_git(*folder, {"rev-parse", "HEAD"}), fixture_git(repo, {"rev-parse", "HEAD"}));
}

// The name has a resolution of one second, so the same thread id asked twice without moving the
// clock yields the same branch name.
TEST_F(GitWorktreeTest, SecondCallInTheSameSecondAnswersGitsMessage) {
  auto const repo = make_repository(temp_);
  auto const first = create_git_worktree(repo.string(), "任务一", clock_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (worktrees() / "repo-task-1700000000").string());

  auto const second = create_git_worktree(repo.string(), "任务一", clock_);
  ASSERT_FALSE(second);
  // git's whole standard error, trimmed.
  EXPECT_EQ(second.error(),
            "Preparing worktree (new branch 'quorl/task-1700000000')\n"
            "fatal: a branch named 'quorl/task-1700000000' already exists");

  // One second later the name ends in 1700000001 and no longer collides.
  clock_.advance(1s);
  EXPECT_TRUE(create_git_worktree(repo.string(), "任务一", clock_));
}

TEST_F(GitWorktreeTest, FailuresAnswerGitsOwnMessage) {
  // No commit yet: the add fails, the worktrees folder stays.
  auto const empty = temp_.path() / "empty";
  fs::create_directories(empty);
  // After init alone HEAD names a branch without a commit, so there is nothing to start a worktree
  // from.
  fixture_git(empty, {"init", "-q"});
  auto const unborn = create_git_worktree(empty.string(), "t", clock_);
  ASSERT_FALSE(unborn);
  EXPECT_TRUE(unborn.error().ends_with("fatal: not a valid object name: 'HEAD'")) << unborn.error();
  EXPECT_TRUE(fs::is_directory(worktrees()));
  // fs::remove deletes a folder only when it is empty, so this also shows that the failed add left
  // nothing inside. The folder must be gone for the last check below to mean anything.
  fs::remove(worktrees());

  // Outside any repository: rev-parse fails and nothing is created.
  fs::create_directories(temp_.path() / "plain");
  auto const outside = create_git_worktree((temp_.path() / "plain").string(), "t", clock_);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("fatal: not a git repository")) << outside.error();
  EXPECT_FALSE(fs::exists(worktrees()));
}

TEST_F(GitWorktreeTest, BlankWorkspaceRunsNoGit) {
  // A git on PATH that leaves a trace when it runs.
  auto const marker = temp_.path() / "git-ran";
  // The script calls touch by its full path because PATH will hold nothing but this bin folder.
  auto const fake = temp_.write("bin/git", fmt::format("#!/bin/sh\n/usr/bin/touch '{}'\n", marker.string()));
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("PATH", (temp_.path() / "bin").c_str(), 1);

  // Blank covers tabs and the ideographic space U+3000, not just ASCII spaces.
  for (std::string_view workspace : {"", "  ", "\t\u3000"}) {
    EXPECT_EQ(create_git_worktree(workspace, "t", clock_).error(), kWorktreeNoWorkspaceText);
  }
  EXPECT_FALSE(fs::exists(marker));
  (void)create_git_worktree(temp_.path().string(), "t", clock_);
  EXPECT_TRUE(fs::exists(marker));  // the trace works
}

TEST_F(GitWorktreeTest, CommandAnswersTheFolderOrATextOnTheCallingThread) {
  auto const repo = make_repository(temp_);
  HeadlessApp app;
  DispatcherOptions options;
  register_all_commands(options.handlers);
  // Posting any task fails the test, since this command has to run on the caller's thread.
  options.executor = [](std::function<void()>) { FAIL() << "a synchronous command was posted"; };
  CommandDispatcher dispatcher(app, std::move(options));
  auto const call = [&](Json body) {
    // The callback writes to this local by reference, which works only because the answer comes
    // before handle returns.
    std::optional<Result<Json>> answer;
    dispatcher.handle({"create_git_worktree", std::move(body), "main", "app://localhost"},
                      [&](Result<Json> result) { answer = std::move(result); });
    EXPECT_TRUE(answer) << "not answered on the calling thread";
    // EXPECT does not stop the function, so a missing answer is turned into an error value that
    // the caller can still inspect.
    return answer.value_or(fail("no answer"));
  };

  auto const folder = call({{"workspace", repo.string()}, {"threadId", "abc"}});
  ASSERT_TRUE(folder) << folder.error();
  // Only the prefix is compared, because the test hands the command no clock and so cannot know
  // the seconds.
  EXPECT_TRUE(folder->get<std::string>().starts_with((worktrees() / "repo-abc-").string())) << folder->dump();
  EXPECT_EQ(call({{"workspace", repo.string()}}).error(),
            "invalid args `threadId` for command `create_git_worktree`: command create_git_worktree missing required key threadId");
  EXPECT_EQ(call({{"workspace", " "}, {"threadId", "abc"}}).error(), kWorktreeNoWorkspaceText);
}

}  // namespace
}  // namespace orv
