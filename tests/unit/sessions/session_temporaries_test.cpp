#include "sessions/session_temporaries.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(SessionTemporaries, TheSweepSettlesEveryFolderOfTheSessionsTree) {
  TempDir temp;
  auto const sessions = temp.path() / "sessions";
  struct Case {
    std::string path;  // below the sessions folder
    bool stays;
  };
  std::string const id(kId);
  std::vector<Case> const cases = {
      {"--p--/a.jsonl", true},
      {"--p--/.a.jsonl.orvendale-staged-" + id, false},
      {"--p--/deeper/.b.jsonl.image-identity-backup.orvendale-staged-" + id, false},
      {".c.jsonl.orvendale-staged-" + id, false},
      // Names of earlier versions of the session writers.
      {"--p--/a.jsonl.omp-stage-" + id, false},
      {"--p--/a.jsonl.omp-legacy-tmp-" + id, false},
      {"--p--/a.image-stage-" + id, false},
      // An OMP staging whose session file is gone holds the only converted copy.
      {"--q--/gone.jsonl.omp-stage-" + id, true},
      // The program's own lasting backups and the user's files.
      {"--p--/a.jsonl.omp-legacy", true},
      {"--p--/a.jsonl.image-identity-backup", true},
      {"--p--/notes.orvendale-staged", true},
  };
  for (auto const& c : cases) temp.write(fs::path("sessions") / c.path, "x");
  // A session file missing beside the backup of an interrupted replacement gets it back.
  temp.write("sessions/--r--/.lost.jsonl.orvendale-backup-" + id, "old");

  sweep_session_temporaries(sessions, fs::file_time_type::clock::now() + std::chrono::seconds(1));
  for (auto const& c : cases) EXPECT_EQ(fs::exists(sessions / c.path), c.stays) << c.path;
  EXPECT_EQ(testing::file_text(sessions / "--r--/lost.jsonl"), "old");
  EXPECT_FALSE(fs::exists(sessions / ("--r--/.lost.jsonl.orvendale-backup-" + id)));

  // What this process is writing right now (changed after the given moment) is left alone.
  auto const fresh = temp.write("sessions/--p--/.d.jsonl.orvendale-staged-" + id, "x");
  sweep_session_temporaries(sessions, fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(fs::exists(fresh));
  // A missing sessions folder is nothing to do.
  sweep_session_temporaries(temp.path() / "none", fs::file_time_type::clock::now());
}

}  // namespace
}  // namespace orv
