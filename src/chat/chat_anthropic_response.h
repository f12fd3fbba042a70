#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_events.h"
#include "chat/chat_stream_response.h"
#include "chat/stream_lines.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// Reads a Messages style event stream as its bytes arrive: deltas with UTF-16 offsets, the usage gathered
// from the start and delta events, then one completion or one error at "message_stop". Once it has ended
// it ignores further input, and `feed` answers false.
class MessagesStreamReader {
 public:
  // A request already cancelled reads nothing.
  MessagesStreamReader(ChatEventSink& sink, ChatReplyContext context);

  bool feed(std::string_view bytes);
  void finish();
  void fail_read(std::string_view description);

  bool ended() const { return ended_; }

 private:
  bool handle_line(std::string_view line);
  void handle_event(Json const& event);
  void emit_error(std::string_view text);

  ChatEventSink& sink_;
  ChatReplyContext context_;
  StreamLineSplitter lines_;
  StreamEventParser events_;
  std::uint64_t offset_ = 0;
  Json usage_ = Json::object();
  bool ended_ = false;
};

// A Messages reply that is not an event stream. `body` is the body text, or the HTTP client's description
// of why it could not be read.
void read_messages_body(ChatEventSink& sink, ChatReplyContext const& context, int status,
                        Result<std::string> const& body);

// The answer text of a whole Messages reply.
std::string extract_messages_text(Json const& reply);
std::vector<std::string> collect_text_blocks(Json const& blocks);
// Copies the fields of `value`, when it is an object, into `usage`; a later report of a field wins.
void merge_messages_usage(Json& usage, Json const* value);
std::optional<std::string> messages_error_message(Json const& value);

}  // namespace orv
