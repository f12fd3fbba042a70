#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv {

// Splits a reply body into lines as its bytes arrive: a line ends at CR LF, at LF or at a lone CR (the
// event-stream format's three line ends). A CR that ends one chunk waits for the next: an LF starting it
// belongs to the same line end. Complete lines are handed over without copying when they lie within one chunk.
class StreamLineSplitter {
 public:
  // Calls `on_line` for each complete line until it answers false; then answers false, dropping the rest.
  template <typename OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    if (after_cr_ && !bytes.empty()) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
      }
    }
    while (!bytes.empty()) {
      void const* lf = std::memchr(bytes.data(), '\n', bytes.size());
      std::size_t const before_lf = lf == nullptr ? bytes.size() : static_cast<char const*>(lf) - bytes.data();
      void const* cr = std::memchr(bytes.data(), '\r', before_lf);
      if (cr == nullptr && lf == nullptr) {
        pending_.append(bytes);
        return true;
      }
      std::size_t const length = cr != nullptr ? static_cast<char const*>(cr) - bytes.data() : before_lf;
      std::size_t consumed = length + 1;
      if (cr != nullptr) {
        if (consumed == bytes.size()) {
          after_cr_ = true;
        } else if (bytes[consumed] == '\n') {
          ++consumed;
        }
      }
      std::string_view line;
      if (pending_.empty()) {
        line = bytes.substr(0, length);
      } else {
        pending_.append(bytes.substr(0, length));
        line = pending_;
      }
      bool const go_on = on_line(line);
      pending_.clear();
      bytes.remove_prefix(consumed);
      if (!go_on) {
        return false;
      }
    }
    return true;
  }

  // The last line when the body ended without a line end.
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
  bool after_cr_ = false;  // the last chunk ended with a CR
};

// Whether a line is valid UTF-8 (a line that is not counts as a read failure). SIMD-fast: every line of a
// stream goes through it.
bool is_utf8_line(std::string_view line);

// The trimmed text of a server-sent "data:" line, or nothing for any other line.
std::optional<std::string_view> sse_data_text(std::string_view line);

// Whether a reply is read as an event stream (line by line) rather than as one JSON body: a 2xx status and a
// content type of visible ASCII holding "text/event-stream", compared without case as media types are.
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
