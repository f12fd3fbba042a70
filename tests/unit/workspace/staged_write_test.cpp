/*
 * Checks file replacement that builds the content in a hidden sibling beside the target and then
 * renames it into place, with a backup sibling holding on to the old content meanwhile. After an
 * interrupted run, recover_staged_writes works from those siblings: it puts back a target that is
 * gone and deletes what is old enough. The tests that touch the disk work in a TempDir of their
 * own and compare folder listings, so a leftover sibling fails them just as wrong content does.
 * FileFaults drives the crash cases by breaking one numbered step at a time.
 */
#include "workspace/staged_write.h"

#include <chrono>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using orv::testing::TempDir;

// Lists direct children by name, dot names included, so staged and backup siblings show up in the
// comparisons below.
std::set<std::string> entries(fs::path const& folder) {
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string content(fs::path const& path) { return read_file_text(path).value(); }

TEST(StagedSiblingPath, NamesTheSiblingBesideTheTarget) {
  // The id has the form of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. A fresh id per call is what makes two siblings of one target differ.
  std::regex const shape(R"(\.goal-state\.json\.orvendale-staged-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  auto const first = staged_sibling_path("/data/goal-state.json", "staged");
  EXPECT_EQ(first.parent_path(), "/data");
  EXPECT_TRUE(std::regex_match(first.filename().string(), shape)) << first;
  EXPECT_NE(first, staged_sibling_path("/data/goal-state.json", "staged"));
  EXPECT_TRUE(staged_sibling_path("/data/goal-state.json", "backup").filename().string().starts_with(".goal-state.json.orvendale-backup-"));

  // No usable final component: "output", appended to the path as given.
  for (fs::path const& target : {fs::path("/data/sub/.."), fs::path("/"), fs::path("/data/\xff\xfe.json")}) {
    auto const sibling = staged_sibling_path(target, "staged");
    EXPECT_TRUE(sibling.filename().string().starts_with(".output.orvendale-staged-")) << target << " -> " << sibling;
  }
  // With ".." as the last component the whole given path stays the parent. A name that is not
  // valid UTF-8 is instead replaced by "output" within its own folder, so the parent there is
  // /data.
  EXPECT_EQ(staged_sibling_path("/data/sub/..", "staged").parent_path(), "/data/sub/..");
  EXPECT_EQ(staged_sibling_path("/data/\xff\xfe.json", "staged").parent_path(), "/data");
}

TEST(WriteFileStaged, CreatesAndReplacesLeavingOnlyTheTarget) {
  TempDir temp;
  auto const target = temp.path() / "goal-state.json";
  ASSERT_TRUE(write_file_staged(target, "first"));
  EXPECT_EQ(content(target), "first");
  ASSERT_TRUE(write_file_staged(target, "second, longer"));
  EXPECT_EQ(content(target), "second, longer");
  // Empty content is a valid write and must leave a file of zero bytes, not count as nothing to
  // do.
  ASSERT_TRUE(write_file_staged(target, ""));
  EXPECT_EQ(content(target), "");
  EXPECT_EQ(entries(temp.path()), std::set<std::string>{"goal-state.json"});
}

TEST(WriteFileStaged, AMissingFolderFailsAndCreatesNothing) {
  TempDir temp;
  auto const written = write_file_staged(temp.path() / "missing" / "a.json", "x");
  ASSERT_FALSE(written);
  // Error 2 is ENOENT: the parent folder is not created on demand, and the system's reason reaches
  // the caller.
  EXPECT_NE(written.error().find("(os error 2)"), std::string::npos) << written.error();
  EXPECT_TRUE(entries(temp.path()).empty());
}

TEST(WriteFileStaged, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir temp;
  auto const pointed = temp.write("elsewhere.txt", "keep me");
  auto const target = temp.path() / "link.txt";
  fs::create_symlink(pointed, target);
  ASSERT_TRUE(write_file_staged(target, "new"));
  // A rename onto a symbolic link replaces the link itself. Opening the target for writing would
  // have followed it and overwritten elsewhere.txt.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(content(target), "new");
  EXPECT_EQ(content(pointed), "keep me");
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"elsewhere.txt", "link.txt"}));
}

// Every step of a replacement (write, backup link, rename, folder sync, backup removal) in turn stops the
// process or fails with a full disk. The call, or the next start's recovery after a stop, leaves the old or
// the new content under the target's name and no sibling behind.
TEST(WriteFileStaged, AFaultAtAnyStepLeavesTheOldOrTheNewFile) {
  using orv::testing::FileFaults;
  // A run without a fault counts the steps first, so the loop below reaches each of them. With no
  // target there is nothing to back up, and the backup link and its removal drop out: 5 - 2 = 3. A
  // step added to or taken from the write changes these counts.
  for (bool const target_exists : {true, false}) {
    int steps = 0;
    {
      TempDir temp;
      if (target_exists) temp.write("notes.md", "old");
      FileFaults counting;
      ASSERT_TRUE(write_file_staged(temp.path() / "notes.md", "new"));
      steps = counting.count();
    }
    EXPECT_EQ(steps, target_exists ? 5 : 3);
    for (int at = 1; at <= steps; ++at) {
      for (auto const mode : {FileFaults::Mode::Stop, FileFaults::Mode::NoSpace}) {
        SCOPED_TRACE(fmt::format("target {}, fault at step {}, {}", target_exists ? "present" : "missing", at,
                                 mode == FileFaults::Mode::Stop ? "stopped" : "disk full"));
        TempDir temp;
        auto const target = temp.path() / "notes.md";
        if (target_exists) temp.write("notes.md", "old");
        // Stays empty when ProcessStopped cuts the call short, which tells a stop apart from a
        // call that returned a failure.
        std::optional<Status> written;
        {
          // The inner block ends the lifetime of the fault object before recovery and the checks
          // run, so they work on the disk as the call left it.
          FileFaults faults(at, mode);
          try {
            written = write_file_staged(target, "new");
          } catch (orv::testing::ProcessStopped const&) {
          }
        }
        // Success is accepted even in a run with a fault, but then the new content must already be
        // in place. A reported failure has to carry the disk-full text.
        if (written && *written) {
          EXPECT_EQ(content(target), "new");
        } else if (written) {
          EXPECT_EQ(written->error(), FileFaults::kNoSpaceText);
        }
        // The next start: everything this run left is older than the new process.
        recover_staged_writes(temp.path(), fs::file_time_type::max());
        auto const names = entries(temp.path());
        // If the target started out present, it must exist after recovery at whichever step the
        // fault came. It may be absent only when it was absent before.
        if (fs::exists(target)) {
          auto const now = content(target);
          EXPECT_TRUE(now == "new" || (target_exists && now == "old")) << now;
          // Steps 1 to 3 are the write, the backup link and the rename. A failure reported there
          // means the new file did not take the name, so the old content must remain. From step 4
          // on the rename has happened and either content is acceptable.
          if (written && !*written && target_exists && at <= 3) {
            EXPECT_EQ(now, "old");
          }
          EXPECT_EQ(names, std::set<std::string>{"notes.md"});
        } else {
          EXPECT_FALSE(target_exists);
          EXPECT_TRUE(names.empty());
        }
      }
    }
  }
}

TEST(RecoverStagedWrites, PutsAMissingTargetBackAndRemovesOnlyOldSiblings) {
  TempDir temp;
  auto const old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The time is set after the write, because writing the text would refresh it. One hour back puts
  // these files 59 minutes before the one-minute cutoff used below.
  auto aged = [&](std::string const& name, std::string_view text) {
    auto const path = temp.write(name, text);
    fs::last_write_time(path, old_time);
    return path;
  };
  std::string const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string const id2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // An earlier version moved the target aside and died before the new one arrived.
  aged(".goal.json.orvendale-backup-" + id, "goal before");
  // Recovery has a backup and a half-written staged file to choose from for goal.json. It must
  // restore the backup and drop the staged text, since nothing shows that the staged text is
  // complete.
  aged(".goal.json.orvendale-staged-" + id2, "half");
  // A write of this run, in progress: too young to touch.
  temp.write(".notes.md.orvendale-staged-" + id, "in progress");
  temp.write("notes.md", "notes");
  // Not a sibling: the id is malformed.
  aged(".notes.md.orvendale-backup-xyz", "other");

  recover_staged_writes(temp.path(), fs::file_time_type::clock::now() - std::chrono::minutes(1));
  EXPECT_EQ(content(temp.path() / "goal.json"), "goal before");
  // The young staged file and the one with the malformed id both stay, so age and the exact name
  // pattern are both needed before a file is removed.
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"goal.json", "notes.md", ".notes.md.orvendale-staged-" + id,
                                                         ".notes.md.orvendale-backup-xyz"}));

  // Only the named target's siblings when a name is given.
  aged(".a.orvendale-staged-" + id, "a");
  aged(".b.orvendale-staged-" + id, "b");
  // The largest possible cutoff makes both files old enough, which leaves the name as the one
  // reason for .b's sibling to survive.
  recover_staged_writes(temp.path(), fs::file_time_type::max(), "a");
  EXPECT_FALSE(fs::exists(temp.path() / (".a.orvendale-staged-" + id)));
  EXPECT_TRUE(fs::exists(temp.path() / (".b.orvendale-staged-" + id)));
}

TEST(WriteFileStaged, AFolderAtTheTargetIsRefusedAndLeftAlone) {
  TempDir temp;
  fs::create_directory(temp.path() / "folder");
  // A file cannot be renamed over a folder. The listing below also shows that the refused write
  // cleans up its own sibling.
  EXPECT_FALSE(write_file_staged(temp.path() / "folder", "x"));
  EXPECT_TRUE(fs::is_directory(temp.path() / "folder"));
  EXPECT_EQ(entries(temp.path()), std::set<std::string>{"folder"});
}

TEST(CopyFileStaged, CopiesOverTheTargetAndFailsCleanly) {
  TempDir temp;
  // The length is given because the text holds a NUL: 4 + 1 + 6 = 11 bytes. A copy that treated
  // the content as a C string would stop after %PDF.
  auto const source = temp.write("report.pdf", std::string("%PDF\0binary", 11));
  auto const target = temp.path() / "copy.pdf";
  temp.write("copy.pdf", "older");
  ASSERT_TRUE(copy_file_staged(source, target));
  EXPECT_EQ(content(target), content(source));
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"copy.pdf", "report.pdf"}));

  // A source that cannot be read must fail before the target is touched, so the copy made above is
  // still there.
  auto const copied = copy_file_staged(temp.path() / "absent.pdf", target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(content(target), content(source));
  EXPECT_EQ(entries(temp.path()), (std::set<std::string>{"copy.pdf", "report.pdf"}));
}

}  // namespace
}  // namespace orv
