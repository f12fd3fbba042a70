// The whole program in-process under the test's display, against the dev services on loopback:
//
//   auto program = testing::RealProgram::start("my-walk");   // private home, services, artifacts folder
//   ASSERT_TRUE(program) << program.error();
//   (*program)->services().model_gateway().script(...);      // optional, before run
//   Status walked = (*program)->run("my_test", 240s, [&](AppHandle& app) -> Status { ... });
//   ASSERT_TRUE(walked) << walked.error();
//
// Every command is registered and the real set-up runs. The program's folders (XDG data, state, cache, config
// and runtime, HOME) lie inside a temporary folder, and the account service address points at the dev
// services (the model gateway's address comes from the login). `drive` runs on its own thread once the
// program is up; the program exits when it returns. A failed walk leaves failure.png beside the screenshots
// in gui-artifacts/<name>/.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account_service/service_address.h"
#include "context/app_context.h"
#include "host/gtk_host.h"
#include "interface_build.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/run.h"
#include "shell/setup_app.h"
#include "support/result.h"
#include "tests/gui/gui_run.h"
#include "tests/gui/page_driver.h"
#include "tests/support/temp_dir.h"
#include "tools/dev-services/dev_services.h"

namespace orv::testing {

// What a test that needs the real interface says, at once, when the build embeds the placeholder page.
inline constexpr std::string_view kInterfaceNotBuiltText =
    "the interface is not built: run `(cd ui && npm run build)`, then build again";

class RealProgram {
 public:
  // With `existing_home` given, the program's folders lie in it instead, as another run of the program left
  // them (a process runs the program once: a restart is a second process on the same folder).
  static Result<std::unique_ptr<RealProgram>> start(std::string_view artifacts_name,
                                                    std::filesystem::path existing_home = {}) {
    if (!build_settings::kInterfaceBuilt) {
      return fail(std::string(kInterfaceNotBuiltText));
    }
    std::unique_ptr<RealProgram> program(new RealProgram(artifacts_name, std::move(existing_home)));
    dev_services::DevServicesOptions options;
    options.first_port = 0;
    auto services = dev_services::DevServices::start(options);
    if (!services) return fail(services.error());
    program->services_ = std::move(*services);
    set_account_service_base_url_for_testing(program->services_->account_base_url());
    return program;
  }

  ~RealProgram() { set_account_service_base_url_for_testing(std::nullopt); }
  RealProgram(RealProgram const&) = delete;
  RealProgram& operator=(RealProgram const&) = delete;

  TempDir const& home() const { return home_; }
  std::filesystem::path const& artifacts() const { return artifacts_; }
  dev_services::DevServices& services() { return *services_; }

  // Runs the program until `drive` returns; the walk's failure, or a non-zero exit of the program.
  Status run(std::string program_name, std::chrono::seconds watchdog_after,
             std::function<Status(AppHandle&)> drive) {
    DispatcherOptions dispatcher_options;
    register_all_commands(dispatcher_options.handlers);
    auto dispatcher = std::make_shared<CommandDispatcher>(std::move(dispatcher_options));

    SetupOptions setup;
    setup.launch_arguments = {"orvendale"};
    setup.reporting.show_message_box = [](std::string_view title, std::string_view message, bool) {
      std::fprintf(stderr, "message box: %.*s: %.*s\n", int(title.size()), title.data(), int(message.size()),
                   message.data());
    };
    setup.reporting.end_process = [](int code) { ADD_FAILURE() << "the start ended with " << code; };

    Status walked = ok();
    std::thread driver;
    RunOptions options = gui_run_options(std::move(program_name), watchdog_after,
                                         "the walk through the interface never finished");
    options.command_handler = dispatcher;
    options.setup_hook = [&](AppHandle& app, AppConfig const& config) {
      dispatcher->attach(app);
      Status status = setup_app(app, config, setup);
      if (status) {
        driver = std::thread([&app, &drive, &walked, this] {
          Status result = drive(app);
          // The screenshot only helps to read a failure; the walk's own failure is what counts.
          if (!result) (void)PageDriver::screenshot_screen(artifacts_ / "failure.png");
          walked = std::move(result);
          app.exit(0);
        });
      }
      return status;
    };

    int const code = run_application(std::move(options));
    if (driver.joinable()) driver.join();
    if (!walked) return fail(walked.error() + " (screenshots in " + artifacts_.string() + ")");
    if (code != 0) return fail("the program ended with " + std::to_string(code));
    return ok();
  }

 private:
  RealProgram(std::string_view artifacts_name, std::filesystem::path existing_home)
      : artifacts_(std::filesystem::current_path() / "gui-artifacts" / std::string(artifacts_name)) {
    auto const& root = existing_home.empty() ? home_.path() : existing_home;
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    std::filesystem::remove_all(artifacts_);
    std::filesystem::create_directories(artifacts_);
  }

  TempDir home_;
  std::filesystem::path artifacts_;
  std::unique_ptr<dev_services::DevServices> services_;
};

// Runs the test `test` ("Suite.Name") of this executable in a process of its own, with `environment` added:
// a walk that needs the program more than once (GTK runs once per process), or beside another walk of its
// file, runs each time there. The process's exit code, or a failure when it could not start or did not end
// within `limit` (then it is killed).
inline Result<int> run_test_in_own_process(std::string_view test,
                                           std::vector<std::pair<std::string, std::string>> const& environment,
                                           std::chrono::seconds limit) {
  std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + std::string(test);
  char* argv[] = {executable.data(), filter.data(), nullptr};
  for (auto const& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  pid_t child = 0;
  int const spawned = posix_spawn(&child, executable.c_str(), nullptr, nullptr, argv, environ);
  for (auto const& [name, value] : environment) unsetenv(name.c_str());
  if (spawned != 0) return fail("the test could not be started: " + std::string(std::strerror(spawned)));
  auto const deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t const ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0) return fail("waiting for the test: " + std::string(std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return fail(std::string(test) + " did not end in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace orv::testing
