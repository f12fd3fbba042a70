/*
 * Finds a folder for the runtime log and appends JSON records to a file in it. The host's folder
 * is preferred; otherwise a per-user folder below a temporary directory is used, once its type,
 * owner and mode have been checked. A failure ends the attempt quietly, because logging must not
 * disturb the caller.
 */
#include "agent_runtime/pi_runtime_log.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_runtime/pi_runtime_host.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/json.h"

namespace orv {

namespace {

bool owned_folder(struct stat const& status, uid_t uid) { return S_ISDIR(status.st_mode) && status.st_uid == uid; }

}  // namespace

std::filesystem::path pi_private_log_dir(std::filesystem::path const& temp_base, uid_t uid) {
  auto const root = temp_base / fmt::format("Orvendale-{}", uid);
  // An existing entry goes on to the checks below, since it may be a link or belong to another
  // user.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // O_NOFOLLOW makes the open fail on a link. The checks, the mode change and the creation of
  // "logs" use this descriptor, so they all concern the same folder.
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status{};
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || !owned_folder(status, uid)) return {};
  // 077 selects the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and is
  // kept.
  if ((status.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return {};
  if (::mkdirat(folder.get(), "logs", 0700) != 0 && errno != EEXIST) return {};
  struct stat logs{};
  // Links are not followed here, so a link named "logs" is seen as a link and fails the folder
  // test.
  if (::fstatat(folder.get(), "logs", &logs, AT_SYMLINK_NOFOLLOW) != 0 || !owned_folder(logs, uid)) return {};
  return root / "logs";
}

std::filesystem::path pi_runtime_log_dir(PiRuntimeHost const& host) {
  auto folder = host.log_dir();
  if (!folder.empty()) return folder;
  char const* tmpdir = std::getenv("TMPDIR");
  // An unset, relative or unusable TMPDIR falls through to /tmp.
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    if (auto private_dir = pi_private_log_dir(tmpdir, ::geteuid()); !private_dir.empty()) return private_dir;
  }
  return pi_private_log_dir("/tmp", ::geteuid());
}

void append_pi_runtime_log(PiRuntimeHost const& host, std::string_view event, std::string_view task_id,
                           std::string_view detail) {
  auto const folder = pi_runtime_log_dir(host);
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  write_pi_runtime_log_line(folder, event, task_id, detail);
}

void write_pi_runtime_log_line(std::filesystem::path const& folder, std::string_view event,
                               std::string_view task_id, std::string_view detail) {
  auto const path = folder / kPiRuntimeLogFileName;
  std::error_code error;
  auto const size = std::filesystem::file_size(path, error);
  // The size of a file that does not exist yet gives an error, and nothing is emptied. A file of
  // 4194303 bytes is kept, one of 4194304 is emptied.
  if (!error && size > kPiRuntimeLogMaxBytes) {
    UniqueFd emptied(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  }

  Json record = Json::object();
  record["detail"] = std::string(detail);
  record["event"] = std::string(event);
  record["taskId"] = std::string(task_id);
  record["timestamp"] = fmt::format("SystemTime {{ intervals: {} }}", filetime_from(std::chrono::system_clock::now()));
  std::string line = to_compact_json(record);
  line.push_back('\n');

  // One append of the whole line: the runtime child appends its own lines to the same file.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file.valid()) return;
  ssize_t written;
  do {
    written = ::write(file.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

}  // namespace orv
