#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kChatEventName = "chat-event";
inline constexpr std::uint32_t kChatMaxAttempts = 5;

// The payload of one "chat-event". Each form always carries exactly its own keys.
struct ChatEvent {
  enum class Form { Reader, Status, Retry };

  Form form = Form::Reader;
  std::string request_id;
  std::string type;
  std::optional<std::string> delta;
  std::optional<std::string> error;
  Json usage;                            // reader form; null when there is none
  std::optional<std::uint64_t> offset;   // reader form
  std::uint32_t attempt = 0;             // retry form
  std::uint64_t delay_ms = 0;            // retry form

  bool operator==(ChatEvent const&) const = default;
};

Json chat_event_payload(ChatEvent const& event);

// Where the chat sends its events. An emit never fails its caller.
class ChatEventSink {
 public:
  virtual ~ChatEventSink() = default;
  virtual void emit_chat_event(ChatEvent const& event) = 0;
};

// Broadcasts "chat-event" to every app window.
class AppChatEventSink final : public ChatEventSink {
 public:
  explicit AppChatEventSink(AppHandle& app) : app_(app) {}
  void emit_chat_event(ChatEvent const& event) override;

 private:
  AppHandle& app_;
};

void emit_responses_chat_event(ChatEventSink& sink, std::string_view request_id, std::string_view type,
                               std::optional<std::string_view> delta, std::optional<std::string_view> error,
                               Json usage, std::optional<std::uint64_t> offset);
void emit_messages_chat_event(ChatEventSink& sink, std::string_view request_id, std::string_view type,
                              std::optional<std::string_view> delta, std::optional<std::string_view> error,
                              Json usage, std::optional<std::uint64_t> offset);
void emit_chat_status_event(ChatEventSink& sink, std::string_view request_id, std::string_view type,
                            std::optional<std::string_view> delta, std::optional<std::string_view> error);
void emit_chat_retry_event(ChatEventSink& sink, std::string_view request_id, std::uint32_t attempt,
                           std::string_view error, std::uint64_t delay_ms);

}  // namespace orv
