/*
 * Checks the startup log in two ways. The first tests call pure helpers, which turn a time into a
 * stamp and an environment into an ordered list of candidate folders. The StartupLogTest cases
 * then call append_startup_log on real folders inside a StartupDiagnosticsSandbox and compare the
 * path it returns with what is on disk. The log clock and the fixed folder outlive a single call,
 * so a test sets them before it appends. One case changes a folder's owner and so needs root.
 */
#include "shell/startup_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/startup_diagnostics_sandbox.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// The extra part is added after the seconds and may be negative: at(0, -1 ms) lies one millisecond
// before 1970.
system_clock::time_point at(std::int64_t unix_seconds, std::chrono::milliseconds extra = {}) {
  return system_clock::time_point(seconds(unix_seconds)) + extra;
}

TEST(StartupLogTimestamp, FormatsWholeUtcSecondsAndClampsTimesBefore1970) {
  struct Case {
    system_clock::time_point time;
    char const* expected;
  };
  // Fractions are cut off, not rounded, so 07:09:03.999 still prints 03. Both a time one
  // millisecond before 1970 and one about thirty years before it print the epoch itself.
  Case const cases[] = {
      {at(unix_seconds_from_civil({2026, 3, 5, 7, 9, 3, 0}), std::chrono::milliseconds(999)), "2026-03-05T07:09:03Z"},
      {at(unix_seconds_from_civil({2000, 2, 29, 23, 59, 59, 0})), "2000-02-29T23:59:59Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(0, std::chrono::milliseconds(-1)), "1970-01-01T00:00:00Z"},
      {at(-86'400LL * 365 * 30), "1970-01-01T00:00:00Z"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(format_startup_log_timestamp(c.time), c.expected);
  }
}

// Folders are computed from the struct alone, so nothing here has to exist on disk. XDG_STATE_HOME
// wins over HOME when both are set, and the user id becomes part of each temporary folder's name.
TEST(StartupLogCandidates, StateFolderThenPerUserTemporaryFolders) {
  StartupLogEnvironment environment;
  environment.uid = 1000;
  environment.system_temp = "/tmp";

  environment.xdg_state_home = "/x/state";
  environment.home = "/home/u";
  environment.tmpdir = "/run/t";
  EXPECT_EQ(startup_log_candidate_dirs(environment),
            (std::vector<fs::path>{"/x/state/com.drennovar.vimbrelle/logs", "/run/t/Orvendale-1000/logs",
                                   "/tmp/Orvendale-1000/logs"}));

  // No XDG_STATE_HOME: the default under HOME; TMPDIR naming the system temporary folder is tried once.
  environment.xdg_state_home.reset();
  environment.tmpdir = "/tmp";
  EXPECT_EQ(startup_log_candidate_dirs(environment),
            (std::vector<fs::path>{"/home/u/.local/state/com.drennovar.vimbrelle/logs", "/tmp/Orvendale-1000/logs"}));

  // Without HOME and TMPDIR a single candidate is left. The last-resort file lies directly in the
  // system temporary folder, beside the per-user folder and not in it, so it can still be used
  // when that folder is refused.
  environment.home.reset();
  environment.tmpdir.reset();
  EXPECT_EQ(startup_log_candidate_dirs(environment), (std::vector<fs::path>{"/tmp/Orvendale-1000/logs"}));
  EXPECT_EQ(startup_log_last_resort_file(environment), fs::path("/tmp/Orvendale-1000-startup.log"));
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not stay valid after the variable changes. The name is kept only as a pointer and must outlive
  // the object, as a string literal does.
  ScopedVariable(char const* name, char const* value) : name_(name) {
    if (char const* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value, 1);
  }
  // A variable that was unset before is removed again, not set to an empty text, since code can
  // tell the two apart.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  char const* name_;
  std::optional<std::string> old_;
};

TEST(StartupLogCandidates, EnvironmentOnlyCountsAbsoluteFolders) {
  ScopedVariable state("XDG_STATE_HOME", "relative/state");
  ScopedVariable temporary("TMPDIR", "/some/tmp");
  // The relative XDG_STATE_HOME is dropped as if it were unset, while the absolute TMPDIR is kept.
  // The user id is the effective one.
  StartupLogEnvironment environment = StartupLogEnvironment::current();
  EXPECT_FALSE(environment.xdg_state_home);
  EXPECT_EQ(environment.tmpdir, fs::path("/some/tmp"));
  EXPECT_EQ(environment.uid, ::geteuid());
}

class StartupLogTest : public ::testing::Test {
 protected:
  testing::StartupDiagnosticsSandbox sandbox;

  // Both helpers name the logs folder; its parent is the per-user folder whose owner, mode and
  // type the tests change.
  fs::path tmpdir_logs() const { return *sandbox.environment().tmpdir / "Orvendale-1000" / "logs"; }
  fs::path system_temp_logs() const { return sandbox.environment().system_temp / "Orvendale-1000" / "logs"; }
  // A regular file where a folder must go makes creating that folder fail (tests run as root).
  void block(fs::path const& folder) const {
    // The parent has to exist before the file can be written. A failed ASSERT here leaves only
    // this helper, not the test that called it.
    fs::create_directories(folder.parent_path());
    ASSERT_TRUE(write_file(folder, "not a folder"));
  }
};

TEST_F(StartupLogTest, WritesOneTaggedLinePerEntryToTheStateFolder) {
  // The clock is set once and stands still, so both entries below carry the same stamp.
  sandbox.log_clock().set_now(at(unix_seconds_from_civil({2026, 3, 5, 7, 9, 3, 0})));
  auto path = append_startup_log("fatal", "M");
  ASSERT_EQ(path, sandbox.state_log_file());
  append_startup_log("panic", "first line\nsecond line");

  // A line break inside a message is written as it is, so the second entry covers two lines and
  // only the first of them has a stamp and tag.
  EXPECT_EQ(sandbox.log_text(),
            "2026-03-05T07:09:03Z [fatal] M\n"
            "2026-03-05T07:09:03Z [panic] first line\nsecond line\n");
  // The file that tests whether a folder can be written must be gone again after the append.
  EXPECT_FALSE(fs::exists(path->parent_path() / ".orvendale-write-probe"));
}

TEST_F(StartupLogTest, FallsThroughTheCandidatesInOrder) {
  // The state home itself is a file now, so no folder can be made below it and the next candidate
  // gets the entry.
  block(*sandbox.environment().xdg_state_home);
  auto path = append_startup_log("watchdog", "a");
  ASSERT_EQ(path, tmpdir_logs() / "startup.log");
  EXPECT_FALSE(fs::exists(tmpdir_logs() / ".orvendale-write-probe"));
  // The mask leaves out the set-id and sticky bits. What remains must be 0700: only the owner may
  // enter the per-user folder.
  EXPECT_EQ(fs::status(tmpdir_logs().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // The per-user folder under TMPDIR now belongs to someone else: it is not used.
  ASSERT_EQ(::chown(tmpdir_logs().parent_path().c_str(), 4242, 4242), 0);
  // Root could still write to the folder after the chown, so it is the check of the owner, not a
  // write error, that moves the entry on to the system temporary folder.
  EXPECT_EQ(append_startup_log("watchdog", "b"), system_temp_logs() / "startup.log");

  // A link planted in place of the per-user folder is not followed either.
  fs::remove_all(system_temp_logs().parent_path());
  // The real per-user folder from the previous step had to be removed first, or the link could not
  // take its name.
  fs::create_directories(sandbox.root() / "elsewhere");
  fs::create_directory_symlink(sandbox.root() / "elsewhere", system_temp_logs().parent_path());
  auto last_resort = startup_log_last_resort_file(sandbox.environment());
  EXPECT_EQ(append_startup_log("watchdog", "c"), last_resort);
  EXPECT_TRUE(fs::is_empty(sandbox.root() / "elsewhere"));

  // Nor is a link in place of that last file.
  fs::remove(last_resort);
  // The link's target does not exist. Opening the file through the link would create it, which the
  // check on planted.log would show.
  fs::create_symlink(sandbox.root() / "elsewhere" / "planted.log", last_resort);
  // Nothing comes after the last-resort file, so the entry is dropped and the caller gets nullopt.
  EXPECT_EQ(append_startup_log("watchdog", "d"), std::nullopt);
  EXPECT_FALSE(fs::exists(sandbox.root() / "elsewhere" / "planted.log"));
}

TEST_F(StartupLogTest, CandidatesAreTriedAnewOnEveryCall) {
  block(*sandbox.environment().xdg_state_home);
  EXPECT_EQ(append_startup_log("t", "a"), tmpdir_logs() / "startup.log");
  // With the blocking file gone, the first candidate works again. A remembered choice would have
  // kept the second entry under TMPDIR.
  fs::remove(*sandbox.environment().xdg_state_home);
  EXPECT_EQ(append_startup_log("t", "b"), sandbox.state_log_file());
}

TEST_F(StartupLogTest, TheFixedFolderIsSetOnceAndUsedWithoutFallback) {
  fs::path first = sandbox.root() / "app-logs" / "nested";
  EXPECT_TRUE(set_startup_log_dir(first));
  // The second call reports false and leaves the first folder in force.
  EXPECT_FALSE(set_startup_log_dir(sandbox.root() / "other"));
  EXPECT_EQ(startup_log_dir(), first);

  EXPECT_EQ(append_startup_log("builtin-skills", "内置技能已更新"), first / "startup.log");
  EXPECT_FALSE(fs::exists(sandbox.state_log_file()));

  // A fixed folder that cannot be made means no log at all: the candidates are not consulted again.
  reset_startup_log_dir_for_testing();
  // The reset above is needed because the folder can be set only once; without it the next set
  // would be refused and the entry would go to the first folder.
  fs::path blocked = sandbox.root() / "blocked";
  block(blocked);
  set_startup_log_dir(blocked / "logs");
  EXPECT_EQ(append_startup_log("t", "m"), std::nullopt);
  EXPECT_FALSE(fs::exists(sandbox.state_log_file()));
}

TEST_F(StartupLogTest, AFileOverTheLimitIsEmptiedBeforeTheLine) {
  struct Case {
    std::size_t existing_bytes;
    bool kept;
  };
  // The limit is 1,048,576 bytes, and a file of exactly that size is already emptied. The size is
  // checked before the new line of 27 bytes is added, so the file one byte below the limit is kept
  // and grows to 1,048,602.
  for (Case const c : {Case{1'048'575, true}, Case{1'048'576, false}}) {
    fs::create_directories(sandbox.state_log_file().parent_path());
    ASSERT_TRUE(write_file(sandbox.state_log_file(), std::string(c.existing_bytes, 'x')));
    append_startup_log("t", "m");
    std::string line = "2025-01-02T03:04:05Z [t] m\n";
    EXPECT_EQ(fs::file_size(sandbox.state_log_file()), (c.kept ? c.existing_bytes : 0) + line.size())
        << c.existing_bytes;
    EXPECT_TRUE(sandbox.log_text().ends_with(line));
  }
}

}  // namespace
}  // namespace orv
