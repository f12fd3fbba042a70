/*
 * Reads a whole regular file into a string under a byte limit and reports a refusal as one of a
 * few faults. The path is examined once before the open and the opened descriptor once more, since
 * the entry can be swapped in between; the later checks and the reading use the descriptor alone.
 */
#include "workspace/bounded_file_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/os_error.h"

namespace orv {

namespace {

std::unexpected<FileReadFailure> failure(FileReadFault fault, std::string os_text = {}) {
  return std::unexpected(FileReadFailure{fault, std::move(os_text)});
}

}  // namespace

std::expected<std::string, FileReadFailure> read_regular_file_bounded(std::filesystem::path const& path,
                                                                      BoundedReadOptions const& options) {
  struct stat named {};
  int const looked = options.follow_links ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  if (looked != 0 || !S_ISREG(named.st_mode)) return failure(FileReadFault::NotRegularFile);
  // O_NONBLOCK keeps the open from waiting if a FIFO has replaced the file since the first look.
  // With O_NOFOLLOW, a link swapped in makes the open fail, which is reported as Unreadable.
  int const flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return failure(FileReadFault::Unreadable, last_os_error_text());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return failure(FileReadFault::Unreadable, last_os_error_text());
  if (!S_ISREG(opened.st_mode)) return failure(FileReadFault::NotRegularFile);
  if (options.single_link && opened.st_nlink > 1) return failure(FileReadFault::NotRegularFile);
  if (static_cast<std::uint64_t>(opened.st_size) > options.max_bytes) return failure(FileReadFault::TooLarge);

  // One byte beyond the maximum is enough to prove growth: with max_bytes 10, a file grown to 20
  // bytes is read up to 11 and then refused.
  std::uint64_t const limit = options.max_bytes + 1;
  std::string content;
  content.reserve(static_cast<std::size_t>(opened.st_size));
  char buffer[64 * 1024];
  while (content.size() < limit) {
    auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - content.size()));
    ssize_t const count = ::read(fd.get(), buffer, wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      return failure(FileReadFault::Unreadable, last_os_error_text());
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  if (content.size() > options.max_bytes) return failure(FileReadFault::TooLarge);
  return content;
}

}  // namespace orv
