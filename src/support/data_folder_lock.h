#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/files.h"
#include "support/result.h"

namespace orv {

// The lock file of an application data folder: one process at a time uses the folder (two processes would
// rotate and revoke each other's login).
inline constexpr std::string_view kDataFolderLockFileName = "orvendale.lock";
// The words of the failure text that say another process holds the folder.
inline constexpr std::string_view kDataFolderInUseWords = "is in use by another process";

// Holds the data folder for this process until destroyed (or until the process ends: the system releases
// the lock of a killed process).
class DataFolderLock {
 public:
  explicit DataFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Creates the folder when missing and takes an exclusive flock(2) on its lock file without waiting. The lock
// file then names this process's pid. When another process holds it, fails with the text
// "the data folder <folder> is in use by another process (pid N)" (the pid as that process wrote it, "unknown"
// when it cannot be read).
Result<DataFolderLock> lock_data_folder(std::filesystem::path const& folder);

// The pid a lock file's text names: decimal digits, positive, an optional final line feed.
std::optional<long> parse_lock_holder(std::string_view text);
// The pid the lock file of `folder` names, if any (at most 32 bytes are read).
std::optional<long> data_folder_lock_holder(std::filesystem::path const& folder);

}  // namespace orv
