#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_config.h"
#include "host/app_handle.h"
#include "support/result.h"

namespace orv {

// The file the window list is written in; names it in the missing-entry text.
inline constexpr std::string_view kAppConfigFileName = "app_context.cpp";
inline constexpr std::string_view kRuntimeCheckTitle = "Orvendale 运行环境检查";
inline constexpr std::string_view kRuntimeVersionLogTag = "webview2";
inline constexpr std::string_view kWindowLogTag = "window";

struct RuntimeVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};
// The bridge needs script-message replies, which WebKitGTK has from 2.40 on.
inline constexpr RuntimeVersion kMinimumWebRuntimeVersion{2, 40};
// A version reading of this many characters or more does not fit the read buffer and counts as unread.
inline constexpr std::size_t kMaxRuntimeVersionChars = 128;

// ---- the version rules (pure) ----------------------------------------------------------------------------

// An unsigned 32-bit decimal number: an optional leading "+", then only the digits 0-9, no overflow.
std::optional<std::uint32_t> parse_version_number(std::string_view text);
// The text trimmed, the part before the first "." (all of it without one) trimmed again, then parsed.
std::optional<std::uint32_t> parse_version_major(std::string_view text);
// Older than `minimum` by its major number and, for an equal major, by the part between the first and the
// second "." (absent: 0). Any part that does not parse gives false: no warning on a version not understood.
bool is_runtime_version_older(std::string_view text, RuntimeVersion minimum);
// The version locations in search order, each read (nothing when the read failed). The text of a reading is
// what comes before its first NUL; a reading of kMaxRuntimeVersionChars or more fails, and an empty one moves
// on. The first non-empty text decides: nothing when it is blank, else the text exactly as read.
std::optional<std::string> select_runtime_version(std::span<std::optional<std::string> const> readings);

std::string runtime_version_warning(std::string_view version_text, std::string_view download_url);
// "创建主窗口失败：{error}\n\n{hint}", the hint naming the installed version or its absence.
std::string web_runtime_install_hint(std::string_view error, std::optional<std::string> const& version,
                                     std::string_view download_url);

// ---- building the main window ----------------------------------------------------------------------------

// The framework's side of the main window. The application handle serves the program; tests give a fake.
class MainWindowFactory {
 public:
  virtual ~MainWindowFactory() = default;
  // The runtime's version text at each place it is looked for, in search order.
  virtual std::vector<std::optional<std::string>> runtime_version_readings() = 0;
  // Nothing when the question cannot be asked.
  virtual std::optional<bool> is_compositing() = 0;
  virtual Status build(WindowConfig const& entry) = 0;
  virtual Status step(std::string_view label, WindowStep step) = 0;
};
std::unique_ptr<MainWindowFactory> app_window_factory(AppHandle& app);

// The window's place is written on a thread of its own. The run's end reports the move that had not settled
// yet; this waits (at most kWindowStateExitWaitLimit) for that write, so the exit does not cut it short. It
// returns at once when no factory of this run writes places.
inline constexpr std::chrono::milliseconds kWindowStateExitWaitLimit{2000};
void finish_window_state_writes(AppHandle& app);

// Where the main window reports to. Empty slots do nothing.
struct MainWindowReports {
  std::function<void(std::string_view tag, std::string_view message)> append_startup_log;
  std::function<void(std::string_view title, std::string_view message, bool is_error)> show_message_box;
  std::function<void()> mark_main_window_created;
  std::string download_url;  // empty: the build setting
};

// Builds the first window entry labelled exactly "main": transparent as configured unless the screen does not
// composite, opaque again when a transparent build fails; then shows, unminimises and focuses it and marks it
// created. Returns its label, or the one finished text of the failure.
Result<std::string> create_main_window(MainWindowFactory& factory, std::span<WindowConfig const> windows,
                                       MainWindowReports const& reports);
Result<std::string> create_main_window(AppHandle& app, AppConfig const& config, MainWindowReports const& reports);

// What the host is asked for when it builds a window from its configuration entry.
WindowOptions window_options_from(WindowConfig const& entry);

}  // namespace orv
