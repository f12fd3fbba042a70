#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

inline constexpr std::string_view kFatalStartupBoxTitle = "Orvendale 启动失败";
inline constexpr std::string_view kStartupLogFailedHint =
    "\n\n诊断日志写入失败：请确认系统临时目录可写，并检查是否有残留的 Orvendale 进程。";

// What an error box adds after its text: where the start-up log is, or that it could not be written.
std::string log_path_hint(std::optional<std::filesystem::path> const& log_file);

// Logs "<title>：<message>" under "fatal" and shows the error box; blocks until it is closed. Ending the
// process (exit code 1) is the caller's next step.
void report_fatal_startup_error(std::string_view title, std::string_view message);

}  // namespace orv
