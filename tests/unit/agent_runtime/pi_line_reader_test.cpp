/*
 * Feeds bytes through a real pipe and checks how they are cut into lines, where the length limit
 * lies and how failures are told. One helper collects whatever the reader gives, with a failure as
 * a last entry marked "!", so a test compares a single list.
 */
#include "agent_runtime/pi_line_reader.h"

#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orv {
namespace {

// The lines a reader gives for `output`, then "!" and the failure's text when it failed.
std::vector<std::string> read_lines(std::string const& output, std::size_t max_line_bytes = 1 << 20) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // A pipe holds a limited amount, so writing long output on the reading thread could block before
  // anything is read.
  std::thread writer([&output, fd = fds[1]] {
    std::size_t offset = 0;
    while (offset < output.size()) {
      auto const written = ::write(fd, output.data() + offset, output.size() - offset);
      if (written <= 0) break;
      offset += static_cast<std::size_t>(written);
    }
    ::close(fd);
  });
  PiLineReader reader(UniqueFd(fds[0]), max_line_bytes);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next_line();
    if (!line) {
      lines.push_back("!" + line.error());
      break;
    }
    // Success without a line means the end of the stream, which differs from an empty line.
    if (!*line) break;
    lines.emplace_back(**line);
  }
  // Closed before the join: after a failure the writer may still wait on a full pipe, and the join
  // would then not return.
  reader.close();
  writer.join();
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReaderTest, LineEndings) {
  EXPECT_EQ(read_lines("a\nb\r\n\n\r\nlast"), (Lines{"a", "b", "", "", "last"}));
  EXPECT_EQ(read_lines("a\r\r\n"), (Lines{"a\r"}));  // only one carriage return goes
  EXPECT_EQ(read_lines("end\r"), (Lines{"end\r"}));  // no line feed: kept as it is
  EXPECT_EQ(read_lines(""), (Lines{}));
  EXPECT_EQ(read_lines("x\n"), (Lines{"x"}));
}

TEST(LineReaderTest, LongLinesAcrossReadsUpToTheLimit) {
  std::string const long_line(50'000, 'y');
  EXPECT_EQ(read_lines("a\n" + long_line + "\nb\n", 50'000), (Lines{"a", long_line, "b"}));
  // The line ending does not count towards the limit: 50,000 bytes plus "\r\n" still pass.
  EXPECT_EQ(read_lines(long_line + "\r\n", 50'000), (Lines{long_line}));
  EXPECT_EQ(read_lines(long_line, 50'000), (Lines{long_line}));
  // One byte more fails, and the line after it is no longer given.
  EXPECT_EQ(read_lines("a\n" + long_line + "y\nb\n", 50'000), (Lines{"a", "!line longer than 50000 bytes"}));
  EXPECT_EQ(read_lines(long_line + "y", 50'000), (Lines{"!line longer than 50000 bytes"}));
}

TEST(LineReaderTest, InvalidUtf8IsAReadFailure) {
  EXPECT_EQ(read_lines("ok\n\xff\nnext\n"), (Lines{"ok", "!stream did not contain valid UTF-8"}));
  EXPECT_EQ(read_lines("中文\n"), (Lines{"中文"}));
}

}  // namespace
}  // namespace orv
