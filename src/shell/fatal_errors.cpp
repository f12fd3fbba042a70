/*
 * Logs a fatal start-up error, then shows it. The log is written first because the box text ends
 * with the log's path, or with the failure hint when there is none.
 */
#include "shell/fatal_errors.h"

#include <fmt/format.h>

#include "host/message_box.h"
#include "shell/startup_log.h"

namespace orv {

std::string log_path_hint(std::optional<std::filesystem::path> const& log_file) {
  if (!log_file) {
    return std::string(kStartupLogFailedHint);
  }
  return fmt::format("\n\n诊断日志：{}", log_file->string());
}

void report_fatal_startup_error(std::string_view title, std::string_view message) {
  auto log_file = append_startup_log("fatal", fmt::format("{}：{}", title, message));
  show_message_box(kFatalStartupBoxTitle, fmt::format("{}\n\n{}{}", title, message, log_path_hint(log_file)), true);
}

}  // namespace orv
