/*
 * Derives the application's data, log and resource folders from environment variables, the
 * password database and the running program's own path; it creates none of them.
 */
#include "host/app_paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace orv {
namespace {

std::filesystem::path home_dir() {
  // Without an absolute HOME the user's password entry is tried, then the root folder.
  if (char const* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  if (passwd const* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

std::filesystem::path xdg_dir(char const* variable, char const* fallback) {
  // A relative value counts as unset: XDG_DATA_HOME=data still gives .local/share under the home
  // folder.
  if (char const* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return value;
  }
  return home_dir() / fallback;
}

}  // namespace

std::filesystem::path app_data_dir_for(std::string_view identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / identifier;
}

std::filesystem::path app_log_dir_for(std::string_view identifier) {
  return xdg_dir("XDG_STATE_HOME", ".local/state") / identifier / "logs";
}

std::filesystem::path current_executable() {
  // With an error_code a failed read gives an empty path instead of an exception.
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path resource_dir_of_executable() { return current_executable().parent_path() / "resources"; }

}  // namespace orv
