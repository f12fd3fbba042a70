/*
 * Checks how a git workspace is read: its branch, its changed files and its diff. The parser is
 * tested on literal status bytes, then the summary and snapshot functions run against repositories
 * that the installed git builds in temporary folders. The last test sends the same two requests
 * through the command dispatcher and compares the JSON or error text that comes back. The fixture
 * isolates the environment before git starts, so expected branch names and file orders do not
 * depend on the machine's configuration.
 */
#include "workspace/git_workspace.h"

#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "tests/unit/workspace/git_test_repository.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::fixture_git;
using orv::testing::IsolatedGitEnvironment;
using orv::testing::make_repository;
using orv::testing::TempDir;
using Texts = std::vector<std::string>;

// Records end in NUL, and each is a two-character code, a space and a path. The s suffix on the
// literals matters: without it a string built from a char pointer would stop at the first embedded
// NUL and the later records would vanish from the test.
TEST(GitStatusPorcelain, WalksFieldsAsGitWritesThem) {
  using namespace std::string_literals;
  struct Case {
    std::string output;
    // The blank inside a code is significant: " M" is a change in the working tree only, while "M
    // " is a staged one. Joining code and path lets one string comparison cover both.
    Texts codes_and_paths;  // "<code>|<path>"
  };
  for (auto const& [output, expected] : std::vector<Case>{
           {"", {}},
           {" M a.txt\0A  b c.txt\0?? d/e.txt\0"s, {" M|a.txt", "A |b c.txt", "??|d/e.txt"}},
           // The source after a rename or copy is no entry, even when it looks like one.
           {"R  new.txt\0?? old.txt\0 M x\0"s, {"R |new.txt", " M|x"}},
           {" C copy\0src\0MR y\0z\0?? w\0"s, {" C|copy", "MR|y", "??|w"}},
           // Too short, or no space after the code: passed over without ending the walk.
           {"M \0MMXa\0?? \0?? u\0"s, {"??|u"}},
           {"?? last-without-nul"s, {"??|last-without-nul"}},
           {"R  renamed-at-end\0"s, {"R |renamed-at-end"}},
           {"?? bad\xFF.txt\0"s, {"??|bad\xEF\xBF\xBD.txt"}},
       }) {
    Texts seen;
    // The path compared here is the display text, in which the byte FF has become U+FFFD, written
    // EF BF BD in UTF-8.
    for (auto const& entry : parse_git_status_porcelain(output)) seen.push_back(entry.code + "|" + entry.path);
    EXPECT_EQ(seen, expected) << output;
  }
  // The bytes git printed are kept for finding the file.
  EXPECT_EQ(parse_git_status_porcelain("?? bad\xFF\0"s).at(0).raw_path, "bad\xFF");
}

// Members are built in order and destroyed in reverse, so the environment is already isolated when
// the temporary folder appears and is restored after that folder is gone. PATH is among the saved
// variables, which lets a test overwrite it without undoing the change itself.
class GitWorkspaceTest : public ::testing::Test {
 protected:
  IsolatedGitEnvironment environment_;
  TempDir temp_;
};

// The "diff --git" header lines of a diff text, in order.
Texts diff_headers(std::string const& diff) {
  Texts headers;
  std::istringstream lines(diff);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is 11 characters long with its trailing space, so what remains is the pair of
    // names, such as "a/x b/x".
    if (line.starts_with("diff --git ")) headers.push_back(line.substr(11));
  }
  return headers;
}

// Fits only a file that has the same name on both sides and needs no quoting. Cases with a rename
// or an odd byte spell out their header instead.
std::string header_of(std::string const& path) { return fmt::format("a/{0} b/{0}", path); }

// Untracked files u000.txt ... in `folder`, and their header lines.
Texts write_untracked(TempDir const& temp, fs::path const& folder, int count) {
  Texts headers;
  for (int index = 0; index < count; ++index) {
    auto const name = fmt::format("u{:03}.txt", index);
    // TempDir::write is given paths relative to the temporary folder, so the absolute folder is
    // converted first. Three-digit names keep git's sorted order equal to the index order, since
    // u010 sorts after u009.
    temp.write(fs::relative(folder, temp.path()) / name, fmt::format("line {}\n", index));
    headers.push_back(header_of(name));
  }
  return headers;
}

// Each row builds a repository, then checks the summary and the snapshot against the same
// expectations, so the two functions cannot drift apart on branch or change count.
TEST_F(GitWorkspaceTest, SummaryAndSnapshotOfRepositoriesInManyStates) {
  struct Case {
    std::string name;
    // Builds the fixture and answers the workspace folder.
    std::function<fs::path(TempDir const&, fs::path const& repository)> arrange;
    // Empty when HEAD points at a commit and not at a branch.
    std::string branch;
    // In the order the snapshot lists them, with paths relative to the repository root. The size
    // is also the change count that the summary must report.
    Texts files;
    Texts headers;  // of the whole diff, in order
  };
  // Computes the expected lists without touching the disk. The name pattern must stay the same as
  // in write_untracked, or the two limit cases compare different files.
  auto const numbered = [](int count, bool diffed) {
    Texts files, headers;
    for (int index = 0; index < count; ++index) {
      files.push_back(fmt::format("u{:03}.txt", index));
      if (diffed) headers.push_back(header_of(files.back()));
    }
    return std::pair{files, headers};
  };
  // The pair of cases fixes both sides of the limit. With 100 untracked files every one is diffed;
  // with 101 the diff is empty and does not hold the first 100.
  auto const [hundred, hundred_headers] = numbered(100, true);
  auto const [hundred_one, no_headers] = numbered(101, false);

  std::vector<Case> const cases{
      {"clean", [](auto&, auto const& repo) { return repo; }, "main", {}, {}},
      {"detached head",
       [](auto&, auto const& repo) {
         fixture_git(repo, {"checkout", "-q", "--detach"});
         return repo;
       },
       "", {}, {}},
      {"staged rename",
       [](auto&, auto const& repo) {
         // git mv stages the move, so status gives one entry under the new name, while the diff
         // header names both sides.
         fixture_git(repo, {"mv", "tracked.txt", "renamed.txt"});
         return repo;
       },
       "main", {"renamed.txt"}, {"a/tracked.txt b/renamed.txt"}},
      {"unstaged, staged, untracked in that order",
       [](TempDir const& temp, auto const& repo) {
         // The two orders differ on purpose. The file list has staged.txt before tracked.txt, but
         // the diff puts the unstaged change to tracked.txt first, then the staged file, then the
         // untracked one.
         temp.write("repo/staged.txt", "staged\n");
         fixture_git(repo, {"add", "staged.txt"});
         temp.write("repo/tracked.txt", "two\n");
         temp.write("repo/new.txt", "new\n");
         return repo;
       },
       "main", {"staged.txt", "tracked.txt", "new.txt"}, {header_of("tracked.txt"), header_of("staged.txt"), header_of("new.txt")}},
      {"100 untracked files are all diffed",
       [](TempDir const& temp, auto const& repo) {
         write_untracked(temp, repo, 100);
         return repo;
       },
       "main", hundred, hundred_headers},
      {"101 untracked files are listed, none diffed",
       [](TempDir const& temp, auto const& repo) {
         write_untracked(temp, repo, 101);
         return repo;
       },
       "main", hundred_one, no_headers},
      {"size limit",
       [](TempDir const& temp, auto const& repo) {
         // A file of exactly the limit is still diffed. One byte more and it is listed without a
         // diff.
         temp.write("repo/exact.txt", std::string(kMaxDiffedUntrackedFileBytes, 'x'));
         temp.write("repo/over.txt", std::string(kMaxDiffedUntrackedFileBytes + 1, 'x'));
         return repo;
       },
       "main", {"exact.txt", "over.txt"}, {header_of("exact.txt")}},
      {"embedded repository",
       [](TempDir const&, auto const& repo) {
         // git reports a nested repository as a single folder entry with a trailing slash and does
         // not look inside, so there is no file to diff.
         fs::create_directories(repo / "inner");
         fixture_git(repo / "inner", {"init", "-q"});
         return repo;
       },
       "main", {"inner/"}, {}},
      {"file name that is not UTF-8",
       [](TempDir const& temp, auto const& repo) {
         // The file system must accept a name with the raw byte FF. That byte appears as U+FFFD in
         // the file list and as octal 377 in the quoted header.
         temp.write("repo/bad\xFF.txt", "odd\n");
         return repo;
       },
       // git quotes the name in the diff header; the file itself is still found and diffed.
       "main", {"bad\xEF\xBF\xBD.txt"}, {"\"a/bad\\377.txt\" \"b/bad\\377.txt\""}},
      {"subfolder workspace",
       [](TempDir const& temp, auto const& repo) {
         // Opening a subfolder does not narrow the result: top.txt, which lies outside it, is
         // listed and diffed too.
         temp.write("repo/sub/u.txt", "in sub\n");
         temp.write("repo/top.txt", "at top\n");
         return repo / "sub";
       },
       "main", {"sub/u.txt", "top.txt"}, {header_of("sub/u.txt"), header_of("top.txt")}},
  };

  for (auto const& test : cases) {
    SCOPED_TRACE(test.name);
    // A new folder for each row lets every case use the name "repo" without seeing files left by
    // an earlier one.
    TempDir temp;
    auto const workspace = test.arrange(temp, make_repository(temp));

    auto const summary = summarize_git_workspace(workspace.string());
    // A failed ASSERT leaves the whole test function, so the rows after it do not run.
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->branch, test.branch);
    EXPECT_EQ(summary->change_count, test.files.size());

    auto const snapshot = snapshot_git_workspace(workspace.string());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->branch, test.branch);
    EXPECT_EQ(snapshot->files, test.files);
    EXPECT_EQ(diff_headers(snapshot->diff), test.headers);
    // An empty header list would also match a diff that holds other text, so the diff itself must
    // be empty here.
    if (test.headers.empty()) {
      EXPECT_EQ(snapshot->diff, "");
    }
  }
}

// Listed paths start at the repository root, not at the workspace. Joining "sub/u.txt" to the
// workspace "repo/sub" would give "repo/sub/sub/u.txt", which is where the decoy sits.
TEST_F(GitWorkspaceTest, UntrackedDiffOfASubfolderWorkspaceIsTheFileGitListed) {
  auto const repo = make_repository(temp_);
  temp_.write("repo/sub/u.txt", "in sub\n");
  // Where the listed path joined to the workspace would land: this file must not be the one diffed.
  temp_.write("repo/sub/sub/u.txt", "decoy\n");
  // The decoy is committed so that it is not untracked itself. Its text can then reach the diff
  // only through a wrongly joined path.
  fixture_git(repo, {"add", "sub/sub/u.txt"});
  fixture_git(repo, {"commit", "-q", "-m", "decoy"});
  auto const snapshot = snapshot_git_workspace((repo / "sub").string());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_NE(snapshot->diff.find("--- /dev/null\n+++ b/sub/u.txt\n"), std::string::npos) << snapshot->diff;
  EXPECT_NE(snapshot->diff.find("\n+in sub\n"), std::string::npos) << snapshot->diff;
  EXPECT_EQ(snapshot->diff.find("decoy"), std::string::npos) << snapshot->diff;
}

TEST_F(GitWorkspaceTest, FailuresAnswerTheirOwnTexts) {
  auto const file = temp_.write("plain.txt", "x");
  // This folder is in no repository only as long as the temporary folder is not inside one,
  // because git searches the parent folders as well.
  fs::create_directories(temp_.path() / "outside");

  EXPECT_EQ(summarize_git_workspace(file.string()).error(), kGitWorkspaceNotFolderText);
  EXPECT_EQ(snapshot_git_workspace(file.string()).error(), kGitWorkspaceNotFolderText);
  EXPECT_EQ(summarize_git_workspace((temp_.path() / "missing").string()).error(),
            "No such file or directory (os error 2)");
  // git's own message, trimmed.
  auto const outside = snapshot_git_workspace((temp_.path() / "outside").string());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("fatal: not a git repository")) << outside.error();
  EXPECT_FALSE(outside.error().ends_with("\n"));

  // A git that cannot be started answers the start failure.
  auto const repo = make_repository(temp_);
  ::setenv("PATH", (temp_.path() / "outside").c_str(), 1);
  // PATH now names an empty folder, so no git is found. The change has to come after
  // make_repository, which needs the real git.
  EXPECT_EQ(summarize_git_workspace(repo.string()).error(), "git: No such file or directory (os error 2)");
}

// The core.fsmonitor setting can name a program that git starts while it computes status. Reading
// a workspace must not start a program chosen by that repository's configuration.
TEST_F(GitWorkspaceTest, RepositoryConfigCannotRunAnFsmonitorProgram) {
  auto const repo = make_repository(temp_);
  auto const marker = temp_.path() / "fsmonitor-ran";
  auto const hook = temp_.write("hook.sh", fmt::format("#!/bin/sh\ntouch '{}'\nexit 1\n", marker.string()));
  // Without the execute permission the hook could not run at all, and the missing marker would
  // prove nothing.
  fs::permissions(hook, fs::perms::owner_all);
  fixture_git(repo, {"config", "core.fsmonitor", hook.string()});
  temp_.write("repo/u.txt", "u\n");

  // Both calls must come before the plain status below, which creates the marker.
  ASSERT_TRUE(summarize_git_workspace(repo.string()));
  ASSERT_TRUE(snapshot_git_workspace(repo.string()));
  EXPECT_FALSE(fs::exists(marker));
  // The fixture is live: a plain status runs the program.
  fixture_git(repo, {"status", "--porcelain"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitWorkspaceTest, CommandsAnswerRecordsOrTexts) {
  auto const repo = make_repository(temp_);
  temp_.write("repo/u.txt", "u\n");
  HeadlessApp app;
  DispatcherOptions options;
  register_all_commands(options.handlers);
  // Runs each posted task on its own thread, so the answer can arrive after handle has returned.
  options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  CommandDispatcher dispatcher(app, std::move(options));
  auto const call = [&](std::string name, Json body) {
    // std::function needs a copyable callable and a promise can only be moved, so the callback
    // holds it through a shared pointer.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher.handle({std::move(name), std::move(body), "main", "app://localhost"},
                      [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    // Blocks until the command answers. A command that never answers would hang the test here.
    return answer.get();
  };

  auto const summary = call("git_summary", {{"workspace", repo.string()}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(to_compact_json(*summary), R"({"branch":"main","changeCount":1})");
  auto const snapshot = call("git_snapshot", {{"workspace", repo.string()}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->at("files"), Json::array({"u.txt"}));
  EXPECT_TRUE(snapshot->at("diff").get<std::string>().find("+u\n") != std::string::npos);

  EXPECT_EQ(call("git_summary", Json::object()).error(),
            "invalid args `workspace` for command `git_summary`: command git_summary missing required key workspace");
  // The path exists but is a file, so the command passes on the same text as the direct call.
  EXPECT_EQ(call("git_snapshot", {{"workspace", (temp_.path() / "repo/tracked.txt").string()}}).error(),
            kGitWorkspaceNotFolderText);
}

}  // namespace
}  // namespace orv
