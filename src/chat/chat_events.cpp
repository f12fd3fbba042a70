/*
 * Builds chat events and turns them into the JSON broadcast to the app's windows. Each emit
 * function fills a ChatEvent whose form decides which keys the payload gets, then hands it to a
 * sink; the app's sink converts it with chat_event_payload and emits it. Nothing is kept between
 * calls, so events are passed on in the order of the calls.
 */
#include "chat/chat_events.h"

#include "host/app_handle.h"

namespace orv {
namespace {

Json text_or_null(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// The event owns its text, so callers may pass views into buffers they reuse afterwards. An empty
// string stays a present value and becomes "" in the payload, while an absent one becomes null.
std::optional<std::string> copy(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

ChatEvent reader_event(std::string_view request_id, std::string_view type, std::optional<std::string_view> delta,
                       std::optional<std::string_view> error, Json usage, std::optional<std::uint64_t> offset) {
  return ChatEvent{
      .form = ChatEvent::Form::Reader,
      .request_id = std::string(request_id),
      .type = std::string(type),
      .delta = copy(delta),
      .error = copy(error),
      .usage = std::move(usage),
      .offset = offset,
  };
}

}  // namespace

Json chat_event_payload(ChatEvent const& event) {
  Json payload = {{"requestId", event.request_id}, {"type", event.type}, {"error", text_or_null(event.error)}};
  // The form alone picks the keys, not which fields are set: a Status event drops its offset, a
  // Retry event drops delta and usage. After a failed first attempt the retry payload holds
  // attempt 2, maxAttempts 5 and delayMs 440.
  switch (event.form) {
    case ChatEvent::Form::Reader:
      payload["delta"] = text_or_null(event.delta);
      payload["offset"] = event.offset ? Json(*event.offset) : Json(nullptr);
      payload["usage"] = event.usage;
      break;
    case ChatEvent::Form::Status:
      payload["delta"] = text_or_null(event.delta);
      // Null here even if the event carries usage; the key itself stays present.
      payload["usage"] = nullptr;
      break;
    case ChatEvent::Form::Retry:
      payload["attempt"] = event.attempt;
      payload["maxAttempts"] = kChatMaxAttempts;
      payload["delayMs"] = event.delay_ms;
      break;
  }
  return payload;
}

void AppChatEventSink::emit_chat_event(ChatEvent const& event) { app_.emit(kChatEventName, chat_event_payload(event)); }

void emit_responses_chat_event(ChatEventSink& sink, std::string_view request_id, std::string_view type,
                               std::optional<std::string_view> delta, std::optional<std::string_view> error,
                               Json usage, std::optional<std::uint64_t> offset) {
  // Takes the same path as the Messages variant below, so a change to reader_event alters the
  // events of both request styles.
  sink.emit_chat_event(reader_event(request_id, type, delta, error, std::move(usage), offset));
}

void emit_messages_chat_event(ChatEventSink& sink, std::string_view request_id, std::string_view type,
                              std::optional<std::string_view> delta, std::optional<std::string_view> error,
                              Json usage, std::optional<std::uint64_t> offset) {
  sink.emit_chat_event(reader_event(request_id, type, delta, error, std::move(usage), offset));
}

void emit_chat_status_event(ChatEventSink& sink, std::string_view request_id, std::string_view type,
                            std::optional<std::string_view> delta, std::optional<std::string_view> error) {
  ChatEvent event;
  event.form = ChatEvent::Form::Status;
  event.request_id = request_id;
  event.type = type;
  event.delta = copy(delta);
  event.error = copy(error);
  sink.emit_chat_event(event);
}

void emit_chat_retry_event(ChatEventSink& sink, std::string_view request_id, std::uint32_t attempt,
                           std::string_view error, std::uint64_t delay_ms) {
  ChatEvent event;
  event.form = ChatEvent::Form::Retry;
  event.request_id = request_id;
  event.type = "retry";
  event.error = std::string(error);
  event.attempt = attempt;
  event.delay_ms = delay_ms;
  sink.emit_chat_event(event);
}

}  // namespace orv
