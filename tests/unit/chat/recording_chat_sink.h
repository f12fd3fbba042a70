#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_events.h"
#include "chat/chat_stream_response.h"
#include "support/json.h"

namespace orv {

// Keeps every chat event as the payload the interface would receive.
class RecordingChatSink final : public ChatEventSink {
 public:
  void emit_chat_event(ChatEvent const& event) override { payloads.push_back(chat_event_payload(event)); }

  std::vector<std::string> compact() const {
    std::vector<std::string> out;
    for (auto const& payload : payloads) {
      out.push_back(to_compact_json(payload));
    }
    return out;
  }

  std::vector<Json> payloads;
};

// The reply context of request "req", not cancelled.
inline ChatReplyContext reader_context(std::uint32_t attempt = 1, bool web_search = false) {
  return {"req", std::make_shared<std::atomic<bool>>(false), attempt, web_search};
}

// The payloads a stream reader sends for request "req".
inline std::string delta_payload(std::string_view text, std::uint64_t offset) {
  return to_compact_json(Json{{"delta", text}, {"error", nullptr}, {"offset", offset}, {"requestId", "req"},
                              {"type", "delta"}, {"usage", nullptr}});
}

inline std::string complete_payload(Json usage) {
  return to_compact_json(Json{{"delta", nullptr}, {"error", nullptr}, {"offset", nullptr}, {"requestId", "req"},
                              {"type", "complete"}, {"usage", usage}});
}

inline std::string error_payload(std::string_view text) {
  return to_compact_json(Json{{"delta", nullptr}, {"error", text}, {"offset", nullptr}, {"requestId", "req"},
                              {"type", "error"}, {"usage", nullptr}});
}

// Feeds `stream` to a new Reader in pieces of `chunk` bytes (0: all at once), ends it, and answers the payloads.
template <typename Reader>
std::vector<std::string> read_with(std::string_view stream, ChatReplyContext ctx, std::size_t chunk = 0) {
  RecordingChatSink sink;
  Reader reader(sink, std::move(ctx));
  if (chunk == 0) {
    chunk = stream.size() + 1;
  }
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.feed(stream.substr(at, chunk));
  }
  reader.finish();
  return sink.compact();
}

}  // namespace orv
