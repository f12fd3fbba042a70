#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace orv {

// Session lines as the runtime writes them: the last of a repeated member wins.
inline constexpr JsonReadOptions kSessionLineJsonOptions{.max_depth = 128, .allow_duplicate_keys = true};

// A Pi session file: JSON Lines written by the agent runtime (and by renaming and the imports), one entry per
// line, in the sessions folder of the agent home at any depth.
inline constexpr std::string_view kSessionFileExtension = "jsonl";
inline constexpr std::string_view kSessionBackupExtension = "jsonl.omp-legacy";
// Files above this size are no sessions to the listing and the lookup; no reader reads past it.
inline constexpr std::uint64_t kMaxSessionFileBytes = 256ull * 1024 * 1024;
// Whether `name`'s extension is exactly kSessionFileExtension (".jsonl" alone is a hidden name without one).
bool has_session_extension(std::string_view name);

// What a scan for old session files says when it ends early, in its caller's words.
struct SessionFileScanTexts {
  std::string_view unreadable;  // followed by the system's text
  std::string_view too_many;
};

// Appends every file below `folder` whose extension is exactly kSessionFileExtension, depth first; links are
// skipped, a folder that cannot be opened (the walked one included) is passed over. A warning ends the scan:
// an unreadable folder or entry, or more than `max_files` files (the one over stays listed).
std::optional<std::string> scan_session_files(std::filesystem::path const& folder, std::vector<std::filesystem::path>& paths,
                                              std::size_t max_files, SessionFileScanTexts const& texts);

// The entry time writers use where none is known.
inline constexpr std::string_view kUnknownEntryTimestamp = "1970-01-01T00:00:00.000Z";

// One line of a session file, without its LF and a CR before that LF. The bytes from text.data() up to `capacity`
// may be read (those past the line are meaningless): the fast JSON parser reads a little past the end.
struct SessionLine {
  std::string_view text;
  std::size_t capacity = 0;
};

// Reads the lines of an opened session file through an 8 KiB buffer. A last line without a line end counts.
// A read failure, or reaching kMaxSessionFileBytes (a file that grew while it was read), ends the file: the
// unfinished line is dropped. The reader does not own the descriptor.
class SessionLineReader {
 public:
  static constexpr std::size_t kBufferBytes = 8 * 1024;
  // Room the fast JSON parser may read past a line (simdjson's padding).
  static constexpr std::size_t kLinePadding = 64;

  explicit SessionLineReader(int fd, std::uint64_t max_bytes = kMaxSessionFileBytes) { start(fd, max_bytes); }

  // Goes on with another file, keeping the buffer of long lines: a listing reads thousands of files whose
  // image lines would otherwise each take fresh memory from the system.
  void start(int fd, std::uint64_t max_bytes = kMaxSessionFileBytes);

  // The next line, valid until the next call; nothing at the end of the file.
  std::optional<SessionLine> next();

 private:
  enum class Fill { Data, End, Stopped };
  Fill fill();

  int fd_ = -1;
  std::uint64_t remaining_ = 0;
  std::array<char, kBufferBytes + kLinePadding> buffer_{};
  std::size_t start_ = 0;  // first unread byte of buffer_
  std::size_t end_ = 0;    // end of the bytes read into buffer_
  std::string pending_;    // a line that spans reads
  bool finished_ = false;
};

}  // namespace orv
