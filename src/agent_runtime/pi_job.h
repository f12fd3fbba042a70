#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "support/process.h"

namespace orv {

inline constexpr std::string_view kPiJobLauncherName = "orvendale-job";

// How long an ended job may take to kill and reap its processes before its group is killed outright.
inline constexpr std::chrono::milliseconds kPiJobEndWait{3000};

// The job launcher beside the running program, when it is there.
std::optional<std::filesystem::path> pi_job_launcher_beside_program();

// Makes `spawn` start the launcher, which starts the program with its arguments.
void run_in_pi_job(SpawnOptions& spawn, std::filesystem::path const& launcher);

// Ends a runtime and everything it started, and reaps it. In a job the launcher is asked to end (it kills and
// reaps every descendant, wherever they moved); its group is killed as well, so that a launcher that does not
// answer in time, or a runtime without a job, still ends with its process group.
void end_pi_job(Child& child, bool in_job);

}  // namespace orv
