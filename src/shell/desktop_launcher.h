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

// The body of a detached thread: waits without a time limit for `child` to end (a failed wait is ignored),
// then releases its process and pipes.
void reap_detached_child(Child child);

// Starts a detached thread that runs reap_detached_child. When no thread can be started the child is let go
// unreaped: it has already been started and keeps running.
void detach_reaper(Child child);

}  // namespace orv
