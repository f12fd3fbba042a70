/*
 * Runs replace_skill_dir, remove_skill_tree and recover_skill_folders on real folders below a
 * temporary directory and judges them by the names and file texts left behind. The fixture lays
 * out an installed folder holding "old" and a staging folder holding "new". A test then sets hooks
 * that refuse chosen renames, removals or exchanges, calls replace(), and compares the error text
 * and the recorded pauses. A separate test puts a fault at each counted step of a swap and runs
 * the recovery after it. Hooks must be set before the call they are meant to steer.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "skills/skill_dir_replace.h"
#include "support/os_error.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/skills/skill_file_ops.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::HookedFileOperations;
using testing::TempDir;

// Compares the paths as plain text, not component by component, so "/a/b" is also a prefix of
// "/a/bc". A caller that wants just the contents of a folder passes the folder with a trailing
// separator.
bool starts_with_path(fs::path const& path, fs::path const& prefix) {
  return path.native().starts_with(prefix.native());
}

// Each test starts with both folders in place, the staging one beside its target, and removes or
// adds what its case needs. The hooks are installed while the fixture lives and are empty at
// first, so operations run for real until a test sets one.
class ReplaceSkillDir : public ::testing::Test {
 protected:
  ReplaceSkillDir() {
    temp_.write("skills/pdf/SKILL.md", "old");
    temp_.write("skills/.pdf.staging/SKILL.md", "new");
  }
  fs::path skills() const { return temp_.path() / "skills"; }
  fs::path target() const { return skills() / "pdf"; }
  fs::path source() const { return skills() / ".pdf.staging"; }
  fs::path backup() const { return skills() / "pdf.orvendale-backup"; }
  // The callback notes the requested wait and returns at once, so retries cost no real time and
  // the pauses can be checked as numbers.
  Status replace() {
    return replace_skill_dir(source(), target(), [this](std::chrono::milliseconds pause) { pauses_.push_back(pause.count()); });
  }
  // The file system as one without an exchange: the swap goes by two renames.
  void without_exchange() {
    // An engaged optional holding false says that the exchange is not available, which is neither
    // a failure nor a success. Returning nullopt here would run the real exchange instead.
    ops_.on_exchange = [](fs::path const&, fs::path const&) -> std::optional<Result<bool>> { return false; };
  }
  // Hidden entries such as the staging folder are included, so a comparison with {"pdf"} also
  // proves that no staging or backup remains. A directory iterator gives no fixed order, hence the
  // sort.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(skills())) out.push_back(entry.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  // Declared before ops_, so it is destroyed after it: the hooks are gone by the time the
  // temporary directory is cleaned up.
  TempDir temp_;
  HookedFileOperations ops_;
  std::vector<long> pauses_;
};

TEST_F(ReplaceSkillDir, BackupNames) {
  EXPECT_EQ(skill_backup_path("/h/skills/orvendale-builtin-pdf"), fs::path("/h/skills/orvendale-builtin-pdf.orvendale-backup"));
  auto const unique = skill_unique_backup_path("/h/skills/pdf").filename().string();
  EXPECT_TRUE(unique.starts_with(fmt::format("pdf.orvendale-backup-{}-", ::getpid()))) << unique;
  // More than 15 characters must follow the pid. A nanosecond count since 1970 has 19 digits and
  // passes, while a millisecond count has 13 and would fail.
  EXPECT_GT(unique.size(), fmt::format("pdf.orvendale-backup-{}-", ::getpid()).size() + 15);  // nanoseconds today
}

// With no installed folder there is nothing to move aside, yet a backup left from an earlier run
// must still be deleted.
TEST_F(ReplaceSkillDir, SwapsWithoutATargetAndTidiesALeftoverBackup) {
  fs::remove_all(target());
  temp_.write("skills/pdf.orvendale-backup/stale", "x");
  ASSERT_TRUE(replace());
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

TEST_F(ReplaceSkillDir, ReusesALeftoverPlainBackup) {
  without_exchange();
  temp_.write("skills/pdf.orvendale-backup/stale", "x");
  std::vector<fs::path> moved_aside;
  // Observes without interfering: nullopt lets each rename go ahead, and the target's new name is
  // noted.
  ops_.on_rename = [&](fs::path const& from, fs::path const& to) -> std::optional<Status> {
    if (from == target()) moved_aside.push_back(to);
    return std::nullopt;
  };
  ASSERT_TRUE(replace());
  // One entry means one attempt, and its name is the plain one. A folder cannot be renamed onto a
  // folder that still has contents, so the stale backup has to be emptied and removed before this
  // move.
  EXPECT_EQ(moved_aside, std::vector<fs::path>{backup()});
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

TEST_F(ReplaceSkillDir, MovesAsideToAUniqueNameWhenThePlainBackupCannotBeDeleted) {
  without_exchange();
  temp_.write("skills/pdf.orvendale-backup/held", "open elsewhere");
  ops_.on_remove = [&](fs::path const& path) -> std::optional<Status> {
    // The empty last component adds a separator, so "pdf.orvendale-backup/held" matches while
    // files in a unique backup, "pdf.orvendale-backup-<pid>-...", do not. Without it the unique
    // backup could not be deleted either, and the name check below would fail.
    if (starts_with_path(path, backup() / "")) return fail(os_error_text(EBUSY));
    return std::nullopt;
  };
  ASSERT_TRUE(replace());
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  // The old folder went to the unique backup, which was deleted after the swap; the stuck one stays.
  EXPECT_EQ(names(), (std::vector<std::string>{"pdf", "pdf.orvendale-backup"}));
  EXPECT_TRUE(fs::exists(backup() / "held"));
  // A backup that cannot be deleted is worked around within the first attempt and costs no retry.
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ReplaceSkillDir, AMissingSourceFailsThreeTimesAndLeavesTheTarget) {
  fs::remove_all(source());
  auto const replaced = replace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "无法替换已安装的 Skill 目录：" + os_error_text(ENOENT));
  // Two pauses lie between three attempts, and the second is twice the first. No pause follows the
  // last attempt.
  EXPECT_EQ(pauses_, (std::vector<long>{200, 400}));
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

TEST_F(ReplaceSkillDir, AFailedFirstAttemptIsRetried) {
  without_exchange();
  // Traced through the hook: the first rename of the source sees 1 > 0 and is refused, the second
  // sees 0 > 0 and goes through. The source test comes first in the condition, so moving the
  // target aside does not use up the count.
  int failures = 1;
  ops_.on_rename = [&](fs::path const& from, fs::path const&) -> std::optional<Status> {
    if (from == source() && failures-- > 0) return fail(os_error_text(EACCES));
    return std::nullopt;
  };
  ASSERT_TRUE(replace());
  EXPECT_EQ(pauses_, std::vector<long>{200});
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  // When the source rename is refused, the old folder has already been moved aside. It has to go
  // back before the second attempt, and no backup may remain after that attempt succeeds.
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
}

// Here the first of the two renames fails, so nothing has moved yet. The error is the system's
// text alone, without the prefix that a failed swap carries.
TEST_F(ReplaceSkillDir, RefusedMoveAsideGivesTheBareOsText) {
  without_exchange();
  ops_.on_rename = [&](fs::path const& from, fs::path const&) -> std::optional<Status> {
    if (from == target()) return fail(os_error_text(EACCES));
    return std::nullopt;
  };
  auto const replaced = replace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), os_error_text(EACCES));
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "old");
  // The staging folder is left to the caller, which may still remove it or try again.
  EXPECT_EQ(testing::file_text(source() / "SKILL.md"), "new");
  EXPECT_EQ(pauses_.size(), 2u);
}

TEST_F(ReplaceSkillDir, AFailedRollbackNamesTheBackupThatKeepsTheOldFolder) {
  without_exchange();
  // Two attempts cannot move aside; the third moves aside, then neither the swap nor the rollback works.
  int move_aside_refusals = 2;
  // Attempts one and two see the counter at 2 and 1 and are refused. The third sees 0, so the
  // target really moves to the backup; the source rename then fails with EXDEV and the way back
  // with EIO. Both texts must appear in the final error.
  ops_.on_rename = [&](fs::path const& from, fs::path const& to) -> std::optional<Status> {
    if (from == target() && move_aside_refusals-- > 0) return fail(os_error_text(EACCES));
    if (from == source()) return fail(os_error_text(EXDEV));
    if (from == backup() && to == target()) return fail(os_error_text(EIO));
    return std::nullopt;
  };
  auto const replaced = replace();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), fmt::format("无法替换已安装的 Skill 目录（替换失败：{}；回滚备份也失败：{}，备份保留在 {}）",
                                          os_error_text(EXDEV), os_error_text(EIO), backup().string()));
  // The backup now holds the sole copy of the old folder. Deleting it as part of a clean-up would
  // lose the user's installed skill, which is why the error names its path.
  EXPECT_EQ(testing::file_text(backup() / "SKILL.md"), "old");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(testing::file_text(source() / "SKILL.md"), "new");
}

// A recursive delete that followed the link would empty the folder it points to, so the outside
// file is checked after both swaps.
TEST_F(ReplaceSkillDir, ALeftoverBackupLinkIsRemovedNotFollowed) {
  temp_.write("outside/keep.txt", "user data");
  fs::create_directory_symlink(temp_.path() / "outside", backup());
  ASSERT_TRUE(replace());
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});
  EXPECT_EQ(testing::file_text(temp_.path() / "outside/keep.txt"), "user data");

  // The same for a link left as the backup after a swap without a target.
  fs::create_directory_symlink(temp_.path() / "outside", backup());
  temp_.write("skills/.next/SKILL.md", "next");
  fs::remove_all(target());
  ASSERT_TRUE(replace_skill_dir(skills() / ".next", target()));
  // symlink_status looks at the link itself. A plain exists() would follow it and report a
  // dangling link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup())));
  EXPECT_EQ(testing::file_text(temp_.path() / "outside/keep.txt"), "user data");
}

TEST_F(ReplaceSkillDir, AnExchangeSwapsInOneStepAndARefusedOneChangesNothing) {
  temp_.write("skills/pdf.orvendale-backup/stale", "x");
  std::vector<fs::path> renamed;
  // Records each rename and lets it run. An empty list afterwards shows that the swap was made by
  // the real exchange, so this part needs a file system that supports one.
  ops_.on_rename = [&](fs::path const& from, fs::path const&) -> std::optional<Status> {
    renamed.push_back(from);
    return std::nullopt;
  };
  ASSERT_TRUE(replace());
  EXPECT_TRUE(renamed.empty());
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"pdf"});  // the old folder and the leftover backup deleted

  // The first swap used up the staging folder, so a new one is written for the refused case.
  temp_.write("skills/.pdf.staging/SKILL.md", "newer");
  ops_.on_exchange = [](fs::path const&, fs::path const&) -> std::optional<Result<bool>> {
    // An error differs from the false in without_exchange(): it counts as a failed attempt, so the
    // pauses show all three attempts and the refusal's text reaches the caller.
    return Result<bool>(fail(os_error_text(EBUSY)));
  };
  auto const refused = replace();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法替换已安装的 Skill 目录：" + os_error_text(EBUSY));
  EXPECT_EQ(pauses_, (std::vector<long>{200, 400}));
  EXPECT_EQ(testing::file_text(target() / "SKILL.md"), "new");
  EXPECT_EQ(testing::file_text(source() / "SKILL.md"), "newer");
}

// The built-in sync's swap of an installed folder, stopped or failing with a full disk at each counted step,
// by exchange and by two renames. After the caller's clean-up of a failure (it removes its staging folder)
// or the next start's recovery after a stop, the installed name holds the old or the new folder, whole, and
// nothing else is left.
TEST(ReplaceSkillDirFaults, EveryStepLeavesTheOldOrTheNewFolderAndNoOrphan) {
  using testing::FileFaults;
  // Four combinations are run: with or without an exchange, and with or without an installed
  // folder. Each takes its own path through the swap and so has its own number of steps.
  for (bool const exchange : {true, false}) {
    for (bool const installed : {true, false}) {
      auto prepare = [&](TempDir& temp) {
        if (installed) {
          temp.write("skills/orvendale-builtin-pdf/SKILL.md", "old");
          temp.write("skills/orvendale-builtin-pdf/scripts/a.py", "old a");
        }
        temp.write("skills/.orvendale-builtin-pdf.staging/SKILL.md", "new");
        temp.write("skills/.orvendale-builtin-pdf.staging/scripts/a.py", "new a");
      };
      auto run = [](TempDir const& temp) {
        auto const skills = temp.path() / "skills";
        auto const staging = skills / ".orvendale-builtin-pdf.staging";
        auto replaced = replace_skill_dir(staging, skills / "orvendale-builtin-pdf", [](std::chrono::milliseconds) {});
        // This runs after an ordinary failure. A simulated stop leaves run() as an exception and
        // skips this line, so the staging folder stays for the recovery to find.
        if (!replaced) (void)remove_skill_tree(staging);  // as every caller does
        return replaced;
      };
      int steps = 0;
      {
        // A run without a fault counts the steps, which sets the range for the loop below. The
        // scope ends the counting before the first fault is installed.
        TempDir temp;
        prepare(temp);
        FileFaults counting;
        counting.exchange_supported = exchange;
        ASSERT_TRUE(run(temp));
        steps = counting.count();
      }
      // Guards against an empty loop: with a count of zero the test would pass without having
      // tried a single fault.
      ASSERT_GE(steps, 2);
      for (int at = 1; at <= steps; ++at) {
        for (auto const mode : {FileFaults::Mode::Stop, FileFaults::Mode::NoSpace}) {
          SCOPED_TRACE(fmt::format("{}, installed {}, {}", exchange ? "exchange" : "renames", installed,
                                   testing::describe_fault(at, mode)));
          TempDir temp;
          prepare(temp);
          {
            // The inner scope removes the fault before the recovery and the checks, which must
            // work on a healthy file system, as after a restart.
            FileFaults faults(at, mode);
            faults.exchange_supported = exchange;
            try {
              (void)run(temp);
            } catch (testing::ProcessStopped const&) {
            }
          }
          auto const skills = temp.path() / "skills";
          recover_skill_folders(skills);  // the next start
          std::vector<std::string> left;
          for (auto const& entry : fs::directory_iterator(skills)) left.push_back(entry.path().filename().string());
          auto const folder = skills / "orvendale-builtin-pdf";
          // A missing folder is accepted just when none was installed before. In that case no
          // staging or backup may remain either, so the directory must be empty.
          if (!fs::exists(folder)) {
            EXPECT_FALSE(installed) << "the installed skill is lost";
            EXPECT_TRUE(left.empty());
            continue;
          }
          EXPECT_EQ(left, std::vector<std::string>{"orvendale-builtin-pdf"});
          auto const manifest = testing::file_text(folder / "SKILL.md");
          auto const script = testing::file_text(folder / "scripts/a.py");
          // Both files must come from the same folder. "new" with "old a" fails, and so does an
          // old pair where nothing had been installed.
          EXPECT_TRUE((manifest == "new" && script == "new a") || (installed && manifest == "old" && script == "old a"))
              << manifest << " / " << script;
        }
      }
    }
  }
}

TEST(RecoverSkillFolders, PutsALoneBackupBackAndSweepsDeadStaging) {
  TempDir temp;
  auto const skills = temp.path() / "skills";
  // Yields a process id that no longer belongs to a running process. waitpid is needed because an
  // exited child keeps its id until it is collected, and _exit keeps the child from running the
  // exit handlers it shares with the test process.
  pid_t const dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  temp.write("skills/lone.orvendale-backup/SKILL.md", "lone");       // installed folder missing: restored
  temp.write("skills/kept/SKILL.md", "kept");                         // beside its installed folder: deleted
  temp.write("skills/kept.orvendale-backup/SKILL.md", "stale");
  temp.write("skills/two.orvendale-backup/SKILL.md", "older");         // several: the newest comes back
  temp.write("skills/two.orvendale-backup-12-34/SKILL.md", "newest");
  // The two market names have the same shape and end in a process id. The dead one marks abandoned
  // work to be swept; the live one is this test's own process and must stay.
  auto const dead_market = fmt::format(".market-m-1-{}", dead);
  auto const live_market = fmt::format(".market-m-2-{}", ::getpid());
  temp.write("skills/" + dead_market + "/SKILL.md", "partial");
  temp.write("skills/" + dead_market + ".tar.gz", "partial");
  temp.write("skills/" + live_market + "/SKILL.md", "in progress");
  // Here the process id is followed by one more number, so it is not the last part of the name as
  // it is in the market folders.
  temp.write(fmt::format("skills/.upload-my-skill-{}-1700000000000/SKILL.md", dead), "partial");
  temp.write("skills/.orvendale-builtin-pdf.staging/SKILL.md", "partial");
  temp.write("skills/dws.orvendale-staging/SKILL.md", "old tree after an exchange");
  temp.write("skills/.hidden-user-folder/SKILL.md", "user's");
  temp.write("skills/notes.orvendale-backup-x/SKILL.md", "not ours");  // not a backup name of this program
  // The newest by change time: the unique one is renamed last (past the file system's clock granularity).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Renaming a folder updates its change time. The detour through a second name is needed because
  // renaming a path to itself does nothing.
  fs::rename(skills / "two.orvendale-backup-12-34", skills / "tmp-name");
  fs::rename(skills / "tmp-name", skills / "two.orvendale-backup-12-34");

  recover_skill_folders(skills);
  std::vector<std::string> left;
  for (auto const& entry : fs::directory_iterator(skills)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  // "two" stands alone, so its older backup was deleted and not just passed over. The hidden user
  // folder and the name that merely resembles a backup are left as they were.
  std::vector<std::string> expected{live_market, ".hidden-user-folder", "kept", "lone", "notes.orvendale-backup-x", "two"};
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
  EXPECT_EQ(testing::file_text(skills / "lone/SKILL.md"), "lone");
  EXPECT_EQ(testing::file_text(skills / "kept/SKILL.md"), "kept");
  EXPECT_EQ(testing::file_text(skills / "two/SKILL.md"), "newest");
}

// The link sits a level below the root, so the check covers the recursion and not just the path
// handed in.
TEST(RemoveSkillTree, RemovesLinksInsideWithoutFollowingThem) {
  TempDir temp;
  temp.write("outside/keep.txt", "user data");
  temp.write("tree/a/b.txt", "b");
  fs::create_directory_symlink(temp.path() / "outside", temp.path() / "tree/a/link");
  ASSERT_TRUE(remove_skill_tree(temp.path() / "tree"));
  EXPECT_FALSE(fs::exists(temp.path() / "tree"));
  EXPECT_TRUE(fs::exists(temp.path() / "outside/keep.txt"));
  // A path that does not exist counts as removed, so callers can clean up without looking first.
  EXPECT_TRUE(remove_skill_tree(temp.path() / "missing"));
}

}  // namespace
}  // namespace orv
