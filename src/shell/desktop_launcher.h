#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/result.h"

namespace orv {

// How the shell reaches the desktop's own programs: the file manager over D-Bus (`gdbus`) and the URL
// handler (`xdg-open`). Programs are run from argv, never through a shell, and outlive this process.
// Tests put a fake in its place.
class DesktopLauncher {
 public:
  virtual ~DesktopLauncher() = default;

  // Runs argv (argv[0] is looked up in PATH) and waits up to `wait_limit` for it to end. Answers its exit
  // status; a program still running at the limit is left to a reaper thread and counts as exit code 0 (an
  // opener that runs the file manager in the foreground is showing what it was asked to). Fails with the
  // system error text alone when the program cannot be started.
  virtual Result<ExitStatus> run(std::vector<std::string> const& argv, std::chrono::milliseconds wait_limit) = 0;

  // Starts argv and leaves it to a detached reaper thread without waiting. Fails with the system error text
  // alone when the program cannot be started.
  virtual Status start_detached(std::vector<std::string> const& argv) = 0;
};

// The launcher that starts real programs.
std::shared_ptr<DesktopLauncher> system_desktop_launcher();

// reap_detached_child and detach_reaper are in support/process.h.

}  // namespace orv
