#include "workspace/bounded_file_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"

namespace orv {

std::expected<std::string, FileReadFault> read_regular_file_bounded(std::filesystem::path const& path,
                                                                    std::uint64_t max_bytes) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
    return std::unexpected(FileReadFault::NotRegularFile);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(FileReadFault::Unreadable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::unexpected(FileReadFault::Unreadable);
  if (static_cast<std::uint64_t>(opened.st_size) > max_bytes) return std::unexpected(FileReadFault::TooLarge);

  std::uint64_t const limit = max_bytes + 1;
  std::string content;
  content.reserve(static_cast<std::size_t>(opened.st_size));
  char buffer[64 * 1024];
  while (content.size() < limit) {
    auto const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - content.size()));
    ssize_t const count = ::read(fd.get(), buffer, wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadFault::Unreadable);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  if (content.size() > max_bytes) return std::unexpected(FileReadFault::TooLarge);
  return content;
}

}  // namespace orv
