/*
 * Starts desktop programs as child processes with all three standard streams set to Null. Both
 * launcher methods go through start(), and a child that is not waited for to its end is handed to
 * detach_reaper.
 */
#include "shell/desktop_launcher.h"
#include "support/serial_queue.h"

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace orv {
namespace {

// Child::spawn names the program before the system error text; the commands answer the text alone.
std::string system_error_text(std::string text, std::string_view program) {
  // With the program "xdg-open" the prefix is "xdg-open: ", so 10 characters are cut; text without
  // the prefix passes unchanged.
  std::string const prefix = std::string(program) + ": ";
  if (text.starts_with(prefix)) {
    text.erase(0, prefix.size());
  }
  return text;
}

Result<Child> start(std::vector<std::string> const& argv) {
  // Checked first because front() and begin() + 1 below need at least one element.
  if (argv.empty()) {
    return fail("no program to start");
  }
  SpawnOptions options;
  options.executable = argv.front();
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  // The user's file manager and browser stay open when the program ends.
  options.die_with_parent = false;
  auto child = Child::spawn(options);
  if (!child) {
    return fail(system_error_text(std::move(child.error()), argv.front()));
  }
  return child;
}

class SystemDesktopLauncher final : public DesktopLauncher {
 public:
  Result<ExitStatus> run(std::vector<std::string> const& argv, std::chrono::milliseconds wait_limit) override {
    auto child = ORV_TRY(start(argv));
    // An empty result means the limit passed with the child still running.
    if (auto status = child.wait_for(wait_limit)) {
      return *status;
    }
    detach_reaper(std::move(child));
    return ExitStatus{.code = 0, .signal = std::nullopt};
  }

  Status start_detached(std::vector<std::string> const& argv) override {
    auto child = ORV_TRY(start(argv));
    detach_reaper(std::move(child));
    return ok();
  }
};

}  // namespace

std::shared_ptr<DesktopLauncher> system_desktop_launcher() {
  // One launcher is shared by all callers, created on the first call.
  static auto const launcher = std::make_shared<SystemDesktopLauncher>();
  return launcher;
}

}  // namespace orv
