#include "shell/startup_watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

#include "context/app_context.h"
#include "host/single_instance.h"
#include "shell/fatal_errors.h"
#include "shell/main_window_flag.h"
#include "shell/startup_log.h"

namespace orv {
namespace {

std::optional<std::uint32_t> ask_single_instance_socket() {
  OtherInstance other = find_other_instance_pid(kBundleIdentifier);
  return other.found ? std::optional<std::uint32_t>(other.pid) : std::nullopt;
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

std::string unresponsive_instance_message(std::uint32_t pid) {
  return fmt::format(
      "检测到另一个 Orvendale 进程（PID {}）正在运行，但它没有响应本次启动请求。\n\n"
      "请打开任务管理器，结束该进程后重新启动 Orvendale。",
      pid);
}

void startup_watchdog() { startup_watchdog(StartupWatchdogOptions{}); }

void startup_watchdog(StartupWatchdogOptions options) {
  Clock& clock = options.clock ? *options.clock : system_clock();
  auto window_exists = options.main_window_created ? options.main_window_created : main_window_created;
  auto find_other = options.find_other_instance ? options.find_other_instance : ask_single_instance_socket;
  auto exit_process = options.exit_process ? options.exit_process : end_process;
  std::uint32_t own_pid = options.own_pid != 0 ? options.own_pid : static_cast<std::uint32_t>(::getpid());

  auto const start = clock.steady_now();
  auto elapsed = [&] { return std::chrono::floor<std::chrono::seconds>(clock.steady_now() - start); };
  bool notice_written = false;
  while (true) {
    clock.sleep_for(kWatchdogPollInterval);
    if (window_exists()) {
      return;
    }
    // Before 20 s another instance changes nothing, so its socket is only asked from then on.
    std::optional<std::uint32_t> other;
    if (elapsed() >= kWatchdogOtherInstanceAfter) {
      other = find_other();
      if (other == own_pid) {
        other.reset();
      }
    }
    if (other) {
      report_fatal_startup_error(kUnresponsiveInstanceTitle, unresponsive_instance_message(*other));
      // The box may have stayed open while this start went on: a main window that appeared meanwhile is a
      // working instance, and ending it now would take its tasks with it.
      if (window_exists()) {
        return;
      }
      exit_process(1);
      return;
    }
    if (!notice_written && elapsed() >= kWatchdogOtherInstanceAfter) {
      append_startup_log("watchdog", kWatchdogNotice20s);
      notice_written = true;
    }
    if (elapsed() >= kWatchdogGiveUpAfter) {
      append_startup_log("watchdog", kWatchdogNotice60s);
      return;
    }
  }
}

}  // namespace orv
