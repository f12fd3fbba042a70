#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/dingtalk_oauth_window.h"
#include "host/message_box.h"
#include "shell/main_window_flag.h"
#include "shell/startup_log.h"
#include "support/files.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace orv::testing {

// Keeps the start-up log, the message boxes and the main-window flag of one test to itself: the log's
// folders lie in a temporary folder, its timestamps come from a fake clock, and every box is recorded
// (and handed to `on_box`, if set) instead of shown. Everything is put back on destruction.
class StartupDiagnosticsSandbox {
 public:
  StartupDiagnosticsSandbox() {
    StartupLogEnvironment environment;
    environment.xdg_state_home = temp_.path() / "state";
    environment.tmpdir = temp_.path() / "tmp";
    environment.system_temp = temp_.path() / "system-tmp";
    environment.uid = 1000;
    std::filesystem::create_directories(*environment.tmpdir);
    std::filesystem::create_directories(environment.system_temp);
    environment_ = environment;
    set_startup_log_environment_for_testing(environment);
    set_startup_log_clock_for_testing(&log_clock_);
    reset_startup_log_dir_for_testing();
    reset_main_window_created_for_testing();
    set_message_box_presenter([this](MessageBoxRequest const& request) {
      {
        std::lock_guard lock(mutex_);
        boxes_.push_back(request);
      }
      if (on_box) {
        on_box(request);
      }
    });
    // The shell routes these lines to the start-up log; the tests of the accounts run without the shell.
    set_dingtalk_oauth_log_writer(
        [](std::string_view tag, std::string_view line) { (void)append_startup_log(tag, line); });
  }
  ~StartupDiagnosticsSandbox() {
    set_dingtalk_oauth_log_writer({});
    set_message_box_presenter({});
    set_startup_log_environment_for_testing(std::nullopt);
    set_startup_log_clock_for_testing(nullptr);
    reset_startup_log_dir_for_testing();
    reset_main_window_created_for_testing();
  }

  std::filesystem::path const& root() const { return temp_.path(); }
  StartupLogEnvironment const& environment() const { return environment_; }
  FakeClock& log_clock() { return log_clock_; }
  // Where the log goes while its folder is unset and the state folder is writable.
  std::filesystem::path state_log_file() const {
    return *environment_.xdg_state_home / "com.drennovar.vimbrelle" / "logs" / "startup.log";
  }
  // The log's content, or "" when it was never written.
  std::string log_text() const {
    auto text = read_file_text(state_log_file());
    return text ? *text : std::string();
  }
  std::vector<MessageBoxRequest> boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

  std::function<void(MessageBoxRequest const&)> on_box;

 private:
  TempDir temp_;
  StartupLogEnvironment environment_;
  FakeClock log_clock_;
  mutable std::mutex mutex_;
  std::vector<MessageBoxRequest> boxes_;
};

}  // namespace orv::testing
