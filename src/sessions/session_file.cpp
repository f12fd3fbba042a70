/*
 * Splits an opened session file into lines through a small fixed buffer, and gathers the session
 * files below a folder. Each call of next() searches the buffered bytes for a line feed and calls
 * fill() when they run out; a line that crosses reads is pieced together in pending_. The returned
 * view points into one of these two buffers, so the next call or start() invalidates it.
 */
#include "sessions/session_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include "support/folder_walk.h"

namespace orv {

void SessionLineReader::start(int fd, std::uint64_t max_bytes) {
  fd_ = fd;
  remaining_ = max_bytes;
  start_ = 0;
  end_ = 0;
  pending_.clear();
  finished_ = false;
}

SessionLineReader::Fill SessionLineReader::fill() {
  start_ = 0;
  end_ = 0;
  if (remaining_ == 0) {
    // At the limit: the file is complete only when nothing follows.
    ssize_t count = 0;
    // The probe may overwrite buffer_ because next() refills only once the buffered bytes are used
    // up.
    do {
      count = ::read(fd_, buffer_.data(), 1);
    } while (count < 0 && errno == EINTR);
    return count == 0 ? Fill::End : Fill::Stopped;
  }
  // Asking for at most kBufferBytes leaves the last kLinePadding bytes of buffer_ unfilled, so a
  // line at the very end of the data still has readable bytes behind it.
  std::size_t const wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, remaining_));
  while (true) {
    ssize_t const count = ::read(fd_, buffer_.data(), wanted);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Fill::Stopped;
    if (count == 0) return Fill::End;
    end_ = static_cast<std::size_t>(count);
    remaining_ -= end_;
    return Fill::Data;
  }
}

std::optional<SessionLine> SessionLineReader::next() {
  if (finished_) return std::nullopt;
  pending_.clear();
  bool spanning = false;
  while (true) {
    if (start_ == end_) {
      Fill const filled = fill();
      if (filled != Fill::Data) {
        finished_ = true;
        // A last line without a line end counts; one cut off by a failed read or the limit does not.
        if (filled == Fill::Stopped || !spanning) return std::nullopt;
        // The reserve comes before the view is taken, as growing the string afterwards could move
        // its bytes.
        pending_.reserve(pending_.size() + kLinePadding);
        return SessionLine{pending_, pending_.capacity()};
      }
    }
    char const* begin = buffer_.data() + start_;
    std::size_t const available = end_ - start_;
    auto const* found = static_cast<char const*>(std::memchr(begin, '\n', available));
    if (found == nullptr) {
      pending_.append(begin, available);
      start_ = end_;
      spanning = true;
      continue;
    }
    std::size_t const length = static_cast<std::size_t>(found - begin);
    start_ += length + 1;
    SessionLine line;
    if (!spanning) {
      line.text = std::string_view(begin, length);
      // The array reaches kLinePadding past the data: a line starting at offset 8000 gets 8256 -
      // 8000 = 256 readable bytes.
      line.capacity = buffer_.size() - static_cast<std::size_t>(begin - buffer_.data());
    } else {
      pending_.reserve(pending_.size() + length + kLinePadding);
      pending_.append(begin, length);
      line.text = pending_;
      line.capacity = pending_.capacity();
    }
    if (line.text.ends_with('\r')) line.text.remove_suffix(1);
    return line;
  }
}

// Only the part after the last dot counts: a.b.jsonl passes, a.jsonl.omp-legacy does not.
bool has_session_extension(std::string_view name) {
  std::size_t const dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == kSessionFileExtension;
}

std::optional<std::string> scan_session_files(std::filesystem::path const& folder, std::vector<std::filesystem::path>& paths,
                                              std::size_t max_files, SessionFileScanTexts const& texts) {
  bool over = false;
  // The old homes may be links the user placed; below them nothing is followed.
  auto walked = walk_folder(folder, FolderWalkOptions{.follow_root_link = true, .skip_unopenable_folders = true},
                            [&](FolderWalkEntry const& entry) {
                              if (entry.kind != FolderEntryKind::File || !has_session_extension(entry.name)) {
                                return FolderWalkStep::Continue;
                              }
                              // Tested before the append: with max_files 2, the third file sets it
                              // and ends the walk. Files already in `paths` when the scan starts
                              // count towards the limit.
                              over = paths.size() >= max_files;
                              paths.push_back(entry.path);
                              return over ? FolderWalkStep::Stop : FolderWalkStep::Continue;
                            });
  if (!walked) return fmt::format("{}{}", texts.unreadable, walked.error());
  if (over) return std::string(texts.too_many);
  return std::nullopt;
}

}  // namespace orv
