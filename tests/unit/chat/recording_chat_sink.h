#pragma once

#include <string>
#include <vector>

#include "chat/chat_events.h"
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

}  // namespace orv
