#include "agent_runtime/pi_job.h"

#include <csignal>
#include <system_error>
#include <unistd.h>

namespace orv {

namespace fs = std::filesystem;

std::optional<fs::path> pi_job_launcher_beside_program() {
  std::error_code error;
  auto const program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto launcher = program.parent_path() / kPiJobLauncherName;
  if (::access(launcher.c_str(), X_OK) != 0) return std::nullopt;
  return launcher;
}

void run_in_pi_job(SpawnOptions& spawn, fs::path const& launcher) {
  std::vector<std::string> arguments{"--", spawn.executable.string()};
  arguments.insert(arguments.end(), spawn.arguments.begin(), spawn.arguments.end());
  spawn.executable = launcher;
  spawn.arguments = std::move(arguments);
}

void end_pi_job(Child& child, bool in_job) {
  if (in_job && !child.try_wait()) {
    // Only the launcher is told: the runtime must not end first and be mistaken for a runtime that exited.
    ::kill(child.pid(), SIGTERM);
    (void)child.wait_for(kPiJobEndWait);
  }
  (void)child.kill_group();
  child.wait();
}

}  // namespace orv
