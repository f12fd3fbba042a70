/*
 * Splits the bytes of a pipe into lines and hands them out as views into one reused buffer. Each
 * call first searches what is already buffered and reads the pipe only when no newline is found
 * there. Used bytes stay in front of start_ until a later call erases them, so a view survives its
 * own call but not the next one.
 */
#include "agent_runtime/pi_line_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "support/os_error.h"
#include "support/text.h"

namespace orv {

PiLineReader::PiLineReader(UniqueFd pipe, std::size_t max_line_bytes)
    : pipe_(std::move(pipe)), max_line_bytes_(max_line_bytes) {}

Result<std::optional<std::string_view>> PiLineReader::next_line() {
  auto const finish = [&](std::size_t length, std::size_t consumed) -> Result<std::optional<std::string_view>> {
    std::string_view line(buffer_.data() + start_, length);
    start_ += consumed;
    scanned_ = 0;
    if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string_view>(line);
  };
  auto const too_long = [&] { return fail(fmt::format("line longer than {} bytes", max_line_bytes_)); };

  for (;;) {
    char const* const begin = buffer_.data() + start_ + scanned_;
    std::size_t const unscanned = buffer_.size() - start_ - scanned_;
    if (auto const* newline = static_cast<char const*>(std::memchr(begin, '\n', unscanned))) {
      std::size_t length = static_cast<std::size_t>(newline - (buffer_.data() + start_));
      // For "ab\r\n" the newline is at offset 3: four bytes are consumed, while the line shrinks
      // to length 2.
      std::size_t const consumed = length + 1;
      if (length > 0 && buffer_[start_ + length - 1] == '\r') --length;
      if (length > max_line_bytes_) return too_long();
      return finish(length, consumed);
    }
    scanned_ += unscanned;
    if (scanned_ > max_line_bytes_ + 1) return too_long();  // "+ 1": room for a "\r" before the "\n"
    if (end_of_output_ || !pipe_.valid()) {
      // With "ab" left over, the code below returns it as the last line, and the call after that
      // ends here.
      if (scanned_ == 0) return std::optional<std::string_view>{};
      if (scanned_ > max_line_bytes_) return too_long();
      return finish(scanned_, scanned_);
    }

    // Drop consumed lines before growing, so the buffer holds about one line.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    std::size_t const old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunkBytes);
    ssize_t received;
    do {
      received = ::read(pipe_.get(), buffer_.data() + old_size, kReadChunkBytes);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      // errno is saved before the resize can change it, and the resize drops the chunk that was
      // never filled.
      int const error = errno;
      buffer_.resize(old_size);
      return fail(os_error_text(error));
    }
    buffer_.resize(old_size + static_cast<std::size_t>(received));
    if (received == 0) end_of_output_ = true;
  }
}

}  // namespace orv
