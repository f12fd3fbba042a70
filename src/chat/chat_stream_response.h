#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "chat/chat_cancellations.h"
#include "chat/chat_events.h"
#include "chat/stream_lines.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// What one reader call needs besides the reply.
struct ChatReplyContext {
  std::string request_id;
  ChatCancelFlag cancel;       // read, never written
  std::uint32_t attempt = 1;   // the attempt that produced the reply, 1 for the first
  bool web_search = false;     // only changes the wording of provider errors

  bool cancelled() const { return cancel != nullptr && cancel->load(); }
};

// Reads a Responses style event stream as its bytes arrive and turns it into "chat-event"s: answer text as
// deltas with UTF-16 offsets, then one completion or one error. Once it has ended (completed, failed,
// cancelled) it ignores further input, and `feed` answers false so the caller can drop the rest of the body.
class ResponsesStreamReader {
 public:
  // A request already cancelled reads nothing.
  ResponsesStreamReader(ChatEventSink& sink, ChatReplyContext context);

  bool feed(std::string_view bytes);
  // The body ended.
  void finish();
  // Reading the body failed; `description` is the I/O layer's text.
  void fail_read(std::string_view description);

  bool ended() const { return ended_; }

 private:
  bool handle_line(std::string_view line);
  void handle_event(Json const& event);
  void emit_delta(std::string_view text);
  void emit_error(std::string_view text);

  ChatEventSink& sink_;
  ChatReplyContext context_;
  StreamLineSplitter lines_;
  StreamEventParser events_;
  std::uint64_t offset_ = 0;
  std::unordered_set<std::uint64_t> seen_sequence_numbers_;
  bool ended_ = false;
};

// A Responses reply that is not an event stream. `body` is the body text, or the HTTP client's description
// of why it could not be read; for 429, 502, 503 and 504 it is not looked at, so it need not be read.
void read_responses_body(ChatEventSink& sink, ChatReplyContext const& context, int status,
                         Result<std::string> const& body);

// The answer text of a finished Responses object.
std::string extract_output_text(Json const& reply);
std::vector<std::string> collect_output_texts(Json const& reply);
// "\n\n来源：\n- [title](url)..." for the cited URLs, or empty.
std::string collect_output_sources(Json const& reply);

// The provider's message as the user sees it, prefixed when the failure concerns the web search tool.
std::string model_api_error_text(std::optional<std::string_view> message, bool web_search);

// Read failure of a line that is not UTF-8 (as an I/O layer words it).
inline constexpr std::string_view kStreamNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace orv
