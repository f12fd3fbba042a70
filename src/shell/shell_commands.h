#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shell/desktop_launcher.h"
#include "support/clock.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kPathMissingPrefix = "路径不存在：";
inline constexpr std::string_view kOpenFolderFailedText = "无法打开文件夹";
inline constexpr std::string_view kRevealFailedText = "无法在文件管理器中显示该目录";
inline constexpr std::string_view kInvalidLinkText = "链接格式无效";
inline constexpr std::string_view kLinkRefusedText = "只允许打开不含凭据的 HTTP 或 HTTPS 链接";
inline constexpr std::string_view kBrowserUnavailableText = "无法调用系统浏览器";

inline constexpr std::size_t kMaxExternalUrlBytes = 4096;

inline constexpr std::string_view kTaskWindowLabelPrefix = "task-";
inline constexpr std::string_view kTaskWindowTitle = "Orvendale";
inline constexpr int kTaskWindowWidth = 1180;
inline constexpr int kTaskWindowHeight = 720;
inline constexpr int kTaskWindowMinWidth = 1024;
inline constexpr int kTaskWindowMinHeight = 650;

// How long the file manager's D-Bus answer and the opener's exit are waited for. The IPC thread waits, so
// a desktop that never answers must not hold every synchronous command for good.
inline constexpr std::chrono::seconds kFileManagerCallTimeout{10};
inline constexpr std::chrono::seconds kFileManagerWaitLimit{15};
inline constexpr std::chrono::seconds kOpenerWaitLimit{5};

// Posts the theme change to the main thread and returns at once; a post after the loop has ended is dropped.
void apply_app_theme(AppHandle& app, bool dark);

// "task-" and the wall-clock time in whole milliseconds since 1970 (0 before 1970).
std::string task_window_label(std::chrono::system_clock::time_point now);
// "index.html?thread=" and the id form-urlencoded over its UTF-8 bytes; neither trimmed nor checked.
std::string task_window_address(std::string_view thread_id);
// A new window on one task thread; the host's refusal (a label already in use) is answered unchanged.
Status create_task_window(AppHandle& app, std::string_view thread_id, Clock const& clock = system_clock());

// A folder is shown; anything else is shown selected in its folder. Asks the desktop's file manager over
// D-Bus (org.freedesktop.FileManager1) and falls back to `xdg-open` on the folder.
Status open_folder_in_explorer(DesktopLauncher& launcher, std::string_view path);
Status open_folder_in_explorer(std::string_view path);
// Shows a file or folder selected in its parent folder, the same way.
Status reveal_in_explorer(DesktopLauncher& launcher, std::string_view path);

// Checks a link (trimmed, parsed, at most kMaxExternalUrlBytes, http or https with a host and without
// credentials) and hands its serialisation to `xdg-open` without waiting for it.
Status open_url_in_browser(DesktopLauncher& launcher, std::string_view url);

// What sync_app_appearance, open_task_window, open_in_file_manager, reveal_in_finder and open_external_url
// reach the desktop and the time through, when managed as a state (tests place fakes); without it, or for an
// empty member, the system's.
struct ShellCommandServices {
  std::shared_ptr<DesktopLauncher> launcher;  // empty: system_desktop_launcher()
  Clock const* clock = nullptr;               // empty: system_clock()
};

}  // namespace orv
