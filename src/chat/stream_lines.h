#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv {

// Splits a reply body into lines as its bytes arrive: a line ends at LF, and one CR right before the LF is
// dropped. Complete lines are handed over without copying when they lie within one chunk.
class StreamLineSplitter {
 public:
  // Calls `on_line` for each complete line until it answers false; then answers false, dropping the rest.
  template <typename OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      void const* found = std::memchr(bytes.data(), '\n', bytes.size());
      if (found == nullptr) {
        pending_.append(bytes);
        return true;
      }
      std::size_t const length = static_cast<char const*>(found) - bytes.data();
      std::string_view line;
      if (pending_.empty()) {
        line = bytes.substr(0, length);
      } else {
        pending_.append(bytes.substr(0, length));
        line = pending_;
      }
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      bool const go_on = on_line(line);
      pending_.clear();
      bytes.remove_prefix(length + 1);
      if (!go_on) {
        return false;
      }
    }
    return true;
  }

  // The last line when the body ended without a line feed.
  std::optional<std::string> take_unterminated() {
    if (pending_.empty()) {
      return std::nullopt;
    }
    std::optional<std::string> rest(std::move(pending_));
    pending_.clear();
    return rest;
  }

 private:
  std::string pending_;
};

// Whether a line is valid UTF-8 (a line that is not counts as a read failure). SIMD-fast: every line of a
// stream goes through it.
bool is_utf8_line(std::string_view line);

// The trimmed text of a server-sent "data:" line, or nothing for any other line.
std::optional<std::string_view> sse_data_text(std::string_view line);

// Whether a reply is read as an event stream (line by line) rather than as one JSON body.
bool is_event_stream_reply(int status, std::optional<std::string_view> content_type);

}  // namespace orv

#include "support/json.h"

namespace orv {

// Replies are read as the gateway's own JSON libraries write and read them: a repeated key takes its last value.
inline constexpr JsonReadOptions kReplyJsonOptions{.max_depth = 128, .allow_duplicate_keys = true};

// Parses the events of one stream, keeping its buffers from line to line. Only the top-level members named
// in `members` are handed over, so the many members a reader never looks at cost nothing; the whole text is
// still checked as strictly as parse_json with kReplyJsonOptions checks it.
class StreamEventParser {
 public:
  explicit StreamEventParser(std::span<std::string_view const> members);
  ~StreamEventParser();
  StreamEventParser(StreamEventParser&&) noexcept;
  StreamEventParser& operator=(StreamEventParser&&) noexcept;

  // Nothing when the text is not JSON (such lines carry nothing and are skipped).
  std::optional<Json> parse(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv
