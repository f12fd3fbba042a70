/*
 * Gives one process exclusive use of a data folder through a lock on a file inside it.
 * lock_data_folder() opens the file, takes the lock and only then writes its pid. A process that
 * is refused reads that pid back through data_folder_lock_holder() for its error message. The lock
 * alone decides who owns the folder; the pid is information.
 */
#include "support/data_folder_lock.h"

#include <cerrno>
#include <charconv>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/os_error.h"

namespace orv {

namespace {

constexpr std::size_t kPidTextLimit = 32;

}  // namespace

// "1234\n" gives 1234. "1234\n\n", "12 x", "0", "-5" and a number too large for long give nothing,
// and so does the empty text of a file just truncated.
std::optional<long> parse_lock_holder(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > kPidTextLimit) return std::nullopt;
  long pid = 0;
  auto const* end = text.data() + text.size();
  auto const [stop, error] = std::from_chars(text.data(), end, pid);
  if (error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<long> data_folder_lock_holder(std::filesystem::path const& folder) {
  auto text = read_file_capped(folder / kDataFolderLockFileName, kPidTextLimit);
  if (!text) return std::nullopt;
  return parse_lock_holder(*text);
}

Result<DataFolderLock> lock_data_folder(std::filesystem::path const& folder) {
  if (auto created = create_directories_with_mode(folder, 0755); !created) {
    return fail(fmt::format("the data folder {} cannot be created: {}", folder.string(), created.error()));
  }
  auto const path = folder / kDataFolderLockFileName;
  // No O_TRUNC: a process about to be refused would erase the holder's pid. O_CLOEXEC keeps
  // programs started later from inheriting the descriptor and with it the lock; O_NOFOLLOW refuses
  // a symbolic link as the lock file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    return fail(fmt::format("the data folder lock {} cannot be opened: {}", path.string(), last_os_error_text()));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return fail(fmt::format("the data folder lock {} cannot be taken: {}", path.string(), last_os_error_text()));
    }
    auto const holder = data_folder_lock_holder(folder);
    return fail(fmt::format("the data folder {} {} (pid {})", folder.string(), kDataFolderInUseWords,
                            holder ? std::to_string(*holder) : std::string("unknown")));
  }
  // The pid is rewritten in place: the lock belongs to this file's inode, so it is never replaced by a rename.
  // A reader that catches it half written sees "unknown"; nothing else depends on it.
  auto const pid = fmt::format("{}\n", static_cast<long>(::getpid()));
  // Truncating first matters when the new pid is shorter: "987\n" written over "12345\n" would
  // leave "987\n5\n", which does not parse.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return fail(fmt::format("the data folder lock {} cannot be written: {}", path.string(), last_os_error_text()));
  }
  return DataFolderLock(std::move(fd));
}

}  // namespace orv
