#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// Statuses of the model gateway that a stream request tries again (rate limit, gateway faults).
inline bool is_retried_status(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// What one reader call needs besides the reply.
struct ChatReplyContext {
  std::string request_id;
  ChatCancelFlag cancel;       // read, never written
  std::uint32_t attempt = 1;   // the attempt that produced the reply, 1 for the first
  bool web_search = false;     // only changes the wording of provider errors

  bool cancelled() const { return cancel != nullptr && cancel->load(); }
};

// What both event-stream readers share: the body split into lines as its bytes arrive, each line checked as
// UTF-8, the "data:" events parsed and handed to `handle_event`, cancellation and read failures. A reader
// ends once (completed, failed, cancelled); afterwards it ignores further input, and `feed` answers false so
// the caller can drop the rest of the body.
class ChatStreamReader {
 public:
  virtual ~ChatStreamReader() = default;
  ChatStreamReader(ChatStreamReader const&) = delete;
  ChatStreamReader& operator=(ChatStreamReader const&) = delete;

  bool feed(std::string_view bytes);
  // The body ended: its unterminated last line is read, then a reader still open reports `ended_early_text`.
  void finish();
  // Reading the body failed; `description` is the I/O layer's text.
  void fail_read(std::string_view description);

  bool ended() const { return ended_; }

 protected:
  // A request already cancelled reads nothing. `event_members`: the members of an event the reader looks at.
  ChatStreamReader(ChatEventSink& sink, ChatReplyContext context, std::span<std::string_view const> event_members);

  virtual void handle_event(Json const& event) = 0;
  virtual std::string ended_early_text() const = 0;
  virtual void emit_error(std::string_view text) = 0;

  ChatEventSink& sink_;
  ChatReplyContext context_;
  std::uint64_t offset_ = 0;  // UTF-16 units of answer text sent so far
  bool ended_ = false;

 private:
  bool handle_line(std::string_view line);

  StreamLineSplitter lines_;
  StreamEventParser events_;
};

// Reads a Responses style event stream and turns it into "chat-event"s: answer text as deltas with UTF-16
// offsets, then one completion or one error.
class ResponsesStreamReader final : public ChatStreamReader {
 public:
  ResponsesStreamReader(ChatEventSink& sink, ChatReplyContext context);

 private:
  void handle_event(Json const& event) override;
  std::string ended_early_text() const override;
  void emit_error(std::string_view text) override;
  void emit_delta(std::string_view text);

  std::unordered_set<std::uint64_t> seen_sequence_numbers_;
};

// A Responses reply that is not an event stream. `body` is the body text, or the HTTP client's description
// of why it could not be read; for 429, 502, 503 and 504 it is not looked at, so it need not be read.
void read_responses_body(ChatEventSink& sink, ChatReplyContext const& context, int status,
                         Result<std::string> const& body);

// How a reply of one style that is not an event stream reads: its answer text, the provider's message of a
// failure, and its events.
struct ReplyStyle {
  std::string (*answer_text)(Json const& reply);
  std::optional<std::string> (*error_message)(Json const& reply);
  void (*emit)(ChatEventSink& sink, std::string_view request_id, std::string_view type, std::optional<std::string_view> delta,
               std::optional<std::string_view> error, Json usage, std::optional<std::uint64_t> offset);
};
// Both styles' reading of such a reply: the body is parsed before the status is looked at; a success emits
// its text as one delta and then the completion with the usage, a failure one error event.
void read_reply_body(ChatEventSink& sink, ChatReplyContext const& context, int status, Result<std::string> const& body,
                     ReplyStyle const& style);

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
