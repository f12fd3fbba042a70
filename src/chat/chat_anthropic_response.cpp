/*
 * Turns replies in the Messages format into chat events, from an event stream or from a whole
 * body. In the stream, handle_event passes text on as it arrives and gathers usage on the side,
 * and a stop or error event then sends the closing event and sets ended_. The running offset_
 * serves both as the position of the next delta and as the sign that text was sent. A whole body
 * goes through the shared read_reply_body, with the Messages functions supplied as a table.
 */
#include "chat/chat_anthropic_response.h"

#include <fmt/format.h>

#include "chat/reply_fields.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {
namespace {

// The members of an event that the reader looks at.
constexpr std::string_view kEventMembers[] = {"type", "delta", "message", "usage", "error"};

constexpr std::string_view kNoText = "模型没有返回文本内容";

}  // namespace

std::vector<std::string> collect_text_blocks(Json const& blocks) {
  std::vector<std::string> texts;
  if (!blocks.is_array()) {
    return texts;
  }
  for (auto const& block : blocks) {
    // A block whose type is missing or not a string compares unequal to "text" and is skipped, as
    // are blocks of other types.
    if (reply_string(reply_member(block, "type")) != "text") {
      continue;
    }
    if (auto text = reply_string(reply_member(block, "text"))) {
      texts.emplace_back(*text);
    }
  }
  return texts;
}

std::string extract_messages_text(Json const& reply) {
  Json const* content = reply_member(reply, "content");
  if (content == nullptr) {
    return {};
  }
  // Content is either a plain string or an array of blocks. Block texts are joined with nothing
  // between them, so "Hel" and "lo" give "Hello".
  if (content->is_string()) {
    return content->get<std::string>();
  }
  std::string text;
  for (auto const& piece : collect_text_blocks(*content)) {
    text += piece;
  }
  return text;
}

void merge_messages_usage(Json& usage, Json const* value) {
  if (value == nullptr || !value->is_object()) {
    return;
  }
  // Merging field by field keeps what only the earlier report had: {"input_tokens": 10,
  // "output_tokens": 1} followed by {"output_tokens": 25} leaves 10 and 25.
  for (auto const& [name, field] : value->items()) {
    usage[name] = field;
  }
}

std::optional<std::string> messages_error_message(Json const& value) {
  auto message = reply_string(reply_path(value, {"error", "message"}));
  return message ? std::optional<std::string>(std::string(*message)) : std::nullopt;
}

MessagesStreamReader::MessagesStreamReader(ChatEventSink& sink, ChatReplyContext context)
    : ChatStreamReader(sink, std::move(context), kEventMembers) {}

// Reaching the end always means no "message_stop" was seen: that event ends the reader.
std::string MessagesStreamReader::ended_early_text() const {
  // The first attempt is no retry, so attempt 3 reports 2. The test for 0 prevents an unsigned
  // wrap to 4294967295.
  std::uint32_t retries = context_.attempt > 0 ? context_.attempt - 1 : 0;
  return fmt::format("模型响应提前结束，请重试（已自动重试 {} 次）", retries);
}

void MessagesStreamReader::handle_event(Json const& event) {
  auto type = reply_string(reply_member(event, "type"));
  if (!type) {
    return;
  }
  if (*type == "content_block_delta") {
    if (reply_string(reply_path(event, {"delta", "type"})) != "text_delta") {
      return;
    }
    if (auto text = reply_string(reply_path(event, {"delta", "text"}))) {
      // The event carries the offset where its text begins, so offset_ advances only afterwards.
      // If the first delta is "Hi" plus one emoji outside the basic plane, it is sent at 0 and the
      // next at 4.
      emit_messages_chat_event(sink_, context_.request_id, "delta", *text, std::nullopt, nullptr, offset_);
      offset_ += count_utf16_units(*text);
    }
  } else if (*type == "message_start") {
    // The start event nests its usage inside "message", whereas "message_delta" carries it at the
    // top level.
    merge_messages_usage(usage_, reply_path(event, {"message", "usage"}));
  } else if (*type == "message_delta") {
    merge_messages_usage(usage_, reply_member(event, "usage"));
  } else if (*type == "message_stop") {
    // An offset still at 0 means no text was sent, and the stop is then reported as an error. A
    // completion without gathered usage carries null, not an empty object.
    if (offset_ > 0) {
      Json usage = usage_.empty() ? Json(nullptr) : std::move(usage_);
      emit_messages_chat_event(sink_, context_.request_id, "complete", std::nullopt, std::nullopt, std::move(usage),
                               std::nullopt);
    } else {
      emit_error(kNoText);
    }
    ended_ = true;
  } else if (*type == "error") {
    emit_error(model_api_error_text(messages_error_message(event), context_.web_search));
    ended_ = true;
  }
}

void MessagesStreamReader::emit_error(std::string_view text) {
  emit_messages_chat_event(sink_, context_.request_id, "error", std::nullopt, text, nullptr, std::nullopt);
}

void read_messages_body(ChatEventSink& sink, ChatReplyContext const& context, int status,
                        Result<std::string> const& body) {
  static constexpr ReplyStyle kMessages{
      .answer_text = extract_messages_text,
      .error_message = messages_error_message,
      .emit = emit_messages_chat_event,
  };
  read_reply_body(sink, context, status, body, kMessages);
}

}  // namespace orv
