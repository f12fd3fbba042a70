#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/result.h"

namespace orv {

// Reads the lines of a child's output pipe: a line ends at "\n" (one "\r" before it goes too), a last line
// without "\n" still counts. Lines must be UTF-8 and at most `max_line_bytes` long.
class PiLineReader {
 public:
  static constexpr std::size_t kReadChunkBytes = 8192;

  PiLineReader(UniqueFd pipe, std::size_t max_line_bytes);

  // The next line, valid until the next call; empty at the end of output. Fails with a description of a
  // read failure, of invalid UTF-8 or of a line over the limit.
  Result<std::optional<std::string_view>> next_line();

  // Closes the pipe (the reader is finished with it).
  void close() { pipe_.reset(); }

 private:
  UniqueFd pipe_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;     // first byte of the current line in buffer_
  std::size_t scanned_ = 0;   // bytes from start_ already known to hold no "\n"
  bool end_of_output_ = false;
};

}  // namespace orv
