#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/clock.h"

namespace orv {

inline constexpr std::string_view kStartupLogFileName = "startup.log";
inline constexpr std::string_view kStartupLogWriteProbeName = ".orvendale-write-probe";
// A file larger than this at the start of a call is emptied first: no rotation, no second file.
inline constexpr std::uint64_t kStartupLogMaxBytes = 0xFFFFF;

// Appends "<UTC timestamp> [<tag>] <message>\n" to startup.log with one write and returns the file's path,
// or nothing when any step failed. Never reports a failure otherwise; callers only show the path.
std::optional<std::filesystem::path> append_startup_log(std::string_view tag, std::string_view message);

// The folder fixed by the setup hook; empty before.
std::optional<std::filesystem::path> startup_log_dir();
// Fixes the folder once; a later call leaves it unchanged and answers false.
bool set_startup_log_dir(std::filesystem::path folder);

// "2026-03-05T07:09:03Z": whole seconds, UTC; a time before 1970 counts as 1970-01-01T00:00:00Z.
std::string format_startup_log_timestamp(std::chrono::system_clock::time_point time);

// What the choice of folder depends on while `startup_log_dir` is unset.
struct StartupLogEnvironment {
  std::optional<std::filesystem::path> xdg_state_home;  // only absolute values count
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> tmpdir;
  std::filesystem::path system_temp = "/tmp";
  uid_t uid = 0;

  static StartupLogEnvironment current();
};

// The folders tried in order while the folder is unset: the state folder's logs, then a per-user 0700
// folder under $TMPDIR and under the system temporary folder. The two temporary ones are checked for their
// owner before use.
std::vector<std::filesystem::path> startup_log_candidate_dirs(StartupLogEnvironment const& environment);
// The file used when no candidate folder passes: a per-user file in the system temporary folder.
std::filesystem::path startup_log_last_resort_file(StartupLogEnvironment const& environment);

// Tests: the clock of the timestamps (nullptr: the system clock), the environment (empty: the process's),
// and an unset folder again.
void set_startup_log_clock_for_testing(Clock* clock);
void set_startup_log_environment_for_testing(std::optional<StartupLogEnvironment> environment);
void reset_startup_log_dir_for_testing();

}  // namespace orv
