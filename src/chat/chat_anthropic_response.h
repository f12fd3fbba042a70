#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_events.h"
#include "chat/chat_stream_response.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// Reads a Messages style event stream: deltas with UTF-16 offsets, the usage gathered from the start and
// delta events, then one completion or one error at "message_stop".
class MessagesStreamReader final : public ChatStreamReader {
 public:
  MessagesStreamReader(ChatEventSink& sink, ChatReplyContext context);

 private:
  void handle_event(Json const& event) override;
  std::string ended_early_text() const override;
  void emit_error(std::string_view text) override;

  Json usage_ = Json::object();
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
