#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace orv {

enum class FileReadFault {
  NotRegularFile,  // nothing there, a folder or another kind of entry, or metadata that cannot be read
  Unreadable,      // a regular file that cannot be opened or read
  TooLarge,        // more than the limit
};

struct FileReadFailure {
  FileReadFault fault;
  std::string os_text;  // the system's text for Unreadable
};

struct BoundedReadOptions {
  std::uint64_t max_bytes = 0;
  bool follow_links = true;  // false: a link at the path itself is refused (O_NOFOLLOW)
  // true: a file with a second hard link is refused as NotRegularFile; its other name may lie anywhere on the
  // volume, so its place in a folder says nothing about whose file it is.
  bool single_link = false;
};

// The whole content of the regular file at `path`. The size is checked on the opened file before anything
// is read, and never more than max_bytes + 1 bytes are read, so a file that grows meanwhile is still
// refused. A FIFO put in the file's place cannot hold the caller.
std::expected<std::string, FileReadFailure> read_regular_file_bounded(std::filesystem::path const& path,
                                                                      BoundedReadOptions const& options);

}  // namespace orv
