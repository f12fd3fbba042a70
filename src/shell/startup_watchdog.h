#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "support/clock.h"

namespace orv {

inline constexpr std::chrono::milliseconds kWatchdogPollInterval{250};
inline constexpr std::chrono::seconds kWatchdogOtherInstanceAfter{20};
inline constexpr std::chrono::seconds kWatchdogGiveUpAfter{60};

inline constexpr std::string_view kUnresponsiveInstanceTitle = "Orvendale 已在运行但没有响应";
inline constexpr std::string_view kWatchdogNotice20s =
    "主窗口在 20 秒内仍未创建，继续等待（可能是杀毒软件扫描或磁盘较慢）";
inline constexpr std::string_view kWatchdogNotice60s = "主窗口在 60 秒内仍未创建，交由用户决定是否结束进程";

// The fatal message naming the other instance's process id.
std::string unresponsive_instance_message(std::uint32_t pid);

struct StartupWatchdogOptions {
  Clock* clock = nullptr;                      // null: the system clock
  std::function<bool()> main_window_created;  // empty: the process-wide flag
  // The process id of the instance that holds the single-instance socket. Empty: asks the socket.
  std::function<std::optional<std::uint32_t>()> find_other_instance;
  std::uint32_t own_pid = 0;                  // 0: this process
  std::function<void(int code)> exit_process;  // empty: ends the process at once
};

// The body of the start-up watchdog thread: polls until the main window exists; from 20 s on an
// unresponsive other instance gets the fatal box and the process ends with 1; otherwise notices in the
// start-up log at 20 s and 60 s, and the watch ends.
void startup_watchdog();
void startup_watchdog(StartupWatchdogOptions options);

}  // namespace orv
