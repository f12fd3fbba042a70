#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace orv {

class PiRuntimeHost;

inline constexpr std::string_view kPiRuntimeLogFileName = "pi-runtime.log";
// A log of this size or less gets the next line appended; a larger one is emptied first.
inline constexpr std::uint64_t kPiRuntimeLogMaxBytes = 4 * 1024 * 1024 - 1;

// The folder of "pi-runtime.log": the application's log folder, else this user's private folder under
// $TMPDIR (when absolute) or /tmp (pi_private_log_dir); empty when none is usable, and nothing is logged.
std::filesystem::path pi_runtime_log_dir(PiRuntimeHost const& host);

// "<temp_base>/Orvendale-<uid>/logs", made 0700 where missing. Empty unless both folders are real folders
// (not links) of `uid`; a per-user folder open to others is narrowed to 0700 first.
std::filesystem::path pi_private_log_dir(std::filesystem::path const& temp_base, uid_t uid);

// Creates the folder and appends one record. Never fails the caller: every error is ignored.
void append_pi_runtime_log(PiRuntimeHost const& host, std::string_view event, std::string_view task_id,
                           std::string_view detail);

// One compact JSON line {"detail","event","taskId","timestamp"} appended with a single write, after
// emptying a file that has grown past kPiRuntimeLogMaxBytes. Errors are ignored.
void write_pi_runtime_log_line(std::filesystem::path const& folder, std::string_view event,
                               std::string_view task_id, std::string_view detail);

}  // namespace orv
