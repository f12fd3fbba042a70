/*
 * Turns model replies into chat events on a sink, either piece by piece from an event stream or in
 * one go from a whole body. In the stream path `feed` cuts the bytes into lines, `handle_line`
 * checks and parses each, and the derived reader's `handle_event` emits deltas and one closing
 * event; `ended_` and `offset_` carry the state between calls. The whole-body path parses first
 * and then lets the HTTP status choose between answer and error. Both paths share the helpers that
 * pull text, citations and provider messages out of the JSON. A caller feeds until `feed` answers
 * false, or calls `finish` or `fail_read` when the body stops.
 */
#include "chat/chat_stream_response.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "chat/reply_fields.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {
namespace {

// The members of an event that the reader looks at.
constexpr std::string_view kEventMembers[] = {"type", "delta", "sequence_number", "response", "error"};

constexpr std::string_view kEndedEarly = "模型响应提前结束，请重试";
constexpr std::string_view kNoText = "模型没有返回文本内容";
constexpr std::string_view kDefaultApiError = "模型接口返回错误";

// The message of an "error" or "response.failed" event. The second place is looked at only when the first
// does not exist; a value there that is not a string counts as none.
std::optional<std::string_view> responses_error_message(Json const& event) {
  if (Json const* message = reply_path(event, {"response", "error", "message"})) {
    return reply_string(message);
  }
  return reply_string(reply_path(event, {"error", "message"}));
}

// Visits the entries of `output[i].content` in document order. Parts are passed on unchecked, so a
// visitor has to test the members it reads.
template <typename Visit>
void for_each_output_part(Json const& reply, Visit&& visit) {
  Json const* output = reply_member(reply, "output");
  if (output == nullptr || !output->is_array()) {
    return;
  }
  for (auto const& item : *output) {
    Json const* content = reply_member(item, "content");
    if (content == nullptr || !content->is_array()) {
      // An item without a content array is passed over rather than ending the walk, so text in
      // later items is still found.
      continue;
    }
    for (auto const& part : *content) {
      visit(part);
    }
  }
}

}  // namespace

std::vector<std::string> collect_output_texts(Json const& reply) {
  std::vector<std::string> texts;
  for_each_output_part(reply, [&](Json const& part) {
    if (auto text = reply_string(reply_member(part, "text"))) {
      texts.emplace_back(*text);
    }
  });
  return texts;
}

// A top-level "output_text" string wins, even an empty one. Otherwise the text parts are joined by
// line breaks: parts "a" and "b" give "a\nb", and no parts give an empty string.
std::string extract_output_text(Json const& reply) {
  if (auto text = reply_string(reply_member(reply, "output_text"))) {
    return std::string(*text);
  }
  std::string joined;
  auto texts = collect_output_texts(reply);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      joined += '\n';
    }
    joined += texts[i];
  }
  return joined;
}

std::string collect_output_sources(Json const& reply) {
  std::unordered_set<std::string> seen_urls;
  std::vector<std::string> lines;
  for_each_output_part(reply, [&](Json const& part) {
    Json const* annotations = reply_member(part, "annotations");
    if (annotations == nullptr || !annotations->is_array()) {
      return;
    }
    for (auto const& annotation : *annotations) {
      // An annotation without a string "type" yields an empty optional, which compares unequal and
      // is skipped like any other kind.
      if (reply_string(reply_member(annotation, "type")) != "url_citation") {
        continue;
      }
      auto url = reply_string(reply_member(annotation, "url"));
      // The insert doubles as the duplicate test: a URL cited twice gets one line, with the title
      // of its first citation.
      if (!url || !seen_urls.emplace(*url).second) {
        continue;
      }
      std::string_view label = reply_string(reply_member(annotation, "title")).value_or(*url);
      lines.push_back(fmt::format("- [{}]({})", trim_unicode_whitespace(label), *url));
    }
  });
  // Callers test the result for emptiness to learn whether anything was cited, so the heading must
  // not be returned alone.
  if (lines.empty()) {
    return {};
  }
  std::string block = "\n\n来源：\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      block += '\n';
    }
    block += lines[i];
  }
  return block;
}

std::string model_api_error_text(std::optional<std::string_view> message, bool web_search) {
  std::string text;
  std::string_view trimmed = message ? trim_unicode_whitespace(*message) : std::string_view();
  if (trimmed.empty()) {
    text = kDefaultApiError;
  } else {
    text = trimmed;
    // Replaced one for one to keep the message on a single line; "\r\n" becomes two spaces.
    std::ranges::replace(text, '\n', ' ');
    std::ranges::replace(text, '\r', ' ');
  }
  if (web_search) {
    // Only the copy is lower-cased for matching. "Web_Search failed" matches "web_search" but is
    // shown in its original case.
    std::string lowered = ascii_lowercase(text);
    for (std::string_view mention : {"web_search", "web search", "联网", "搜索工具"}) {
      if (lowered.find(mention) != std::string::npos) {
        return fmt::format("联网搜索不可用：{}", text);
      }
    }
  }
  return text;
}

// `context` has been moved from by the time `ended_` is set, so the flag is read through
// `context_`. This relies on `context_` being declared before `ended_` in the class.
ChatStreamReader::ChatStreamReader(ChatEventSink& sink, ChatReplyContext context,
                                   std::span<std::string_view const> event_members)
    : sink_(sink), context_(std::move(context)), ended_(context_.cancelled()), events_(event_members) {}

bool ChatStreamReader::feed(std::string_view bytes) {
  if (ended_) {
    return false;
  }
  lines_.feed(bytes, [this](std::string_view line) { return handle_line(line); });
  // A line in the middle of these bytes may have ended the reader, so the answer comes from
  // `ended_` after the whole call.
  return !ended_;
}

void ChatStreamReader::finish() {
  if (ended_) {
    return;
  }
  // When the last line ends the reader, its outcome is already settled (an event sent, or a
  // cancellation). Going on would add a second error.
  if (auto last = lines_.take_unterminated(); last && !handle_line(*last)) {
    return;
  }
  ended_ = true;
  // A reply that reached its final event has already ended the reader.
  if (!context_.cancelled()) {
    emit_error(ended_early_text());
  }
}

// Also called by `handle_line` for a line that is not UTF-8. After a cancellation the reader still
// ends, but sends no error.
void ChatStreamReader::fail_read(std::string_view description) {
  if (ended_) {
    return;
  }
  ended_ = true;
  if (!context_.cancelled()) {
    emit_error(fmt::format("模型响应读取中断：{}", description));
  }
}

bool ChatStreamReader::handle_line(std::string_view line) {
  // Checked for each line, so a cancellation takes effect between two events that arrived in the
  // same bytes.
  if (context_.cancelled()) {
    ended_ = true;
    return false;
  }
  if (!is_utf8_line(line)) {
    fail_read(kStreamNotUtf8);
    return false;
  }
  auto text = sse_data_text(line);
  // "[DONE]" does not end the reader. If no completion or error event came before it, `finish`
  // still reports that the reply ended early.
  if (!text || text->empty() || *text == "[DONE]") {
    return true;
  }
  // Text that does not parse as an event is skipped and reading continues with the next line.
  if (auto event = events_.parse(*text)) {
    handle_event(*event);
  }
  return !ended_;
}

ResponsesStreamReader::ResponsesStreamReader(ChatEventSink& sink, ChatReplyContext context)
    : ChatStreamReader(sink, std::move(context), kEventMembers) {}

std::string ResponsesStreamReader::ended_early_text() const { return std::string(kEndedEarly); }

void ResponsesStreamReader::handle_event(Json const& event) {
  if (Json const* sequence = reply_member(event, "sequence_number"); sequence != nullptr && sequence->is_number_unsigned()) {
    // A repeated number is dropped before its type is looked at: of 7, 8, 7 the last is ignored,
    // so its text is not sent twice. Events without an unsigned number skip this test.
    if (!seen_sequence_numbers_.insert(sequence->get<std::uint64_t>()).second) {
      return;
    }
  }
  auto type = reply_string(reply_member(event, "type"));
  if (!type) {
    return;
  }
  if (*type == "response.output_text.delta") {
    if (auto delta = reply_string(reply_member(event, "delta"))) {
      emit_delta(*delta);
    }
  } else if (*type == "response.completed") {
    // Stands in for a missing "response" member, so the extraction helpers below can take a
    // reference in either case.
    static Json const kNull;
    Json const* response = reply_member(event, "response");
    Json const& reply = response != nullptr ? *response : kNull;
    // Zero means no delta has delivered text yet, so the finished object supplies the whole
    // answer. With deltas already sent, this would repeat them.
    if (offset_ == 0) {
      if (std::string text = extract_output_text(reply); !text.empty()) {
        emit_delta(text);
      }
    }
    if (std::string sources = collect_output_sources(reply); !sources.empty()) {
      emit_delta(sources);
    }
    // Tested again because the two steps above may have raised it: text found only in the finished
    // object, or a sources block, is enough for a completion.
    if (offset_ > 0) {
      emit_responses_chat_event(sink_, context_.request_id, "complete", std::nullopt, std::nullopt,
                                reply_value_or_null(reply_path(event, {"response", "usage"})), std::nullopt);
    } else {
      emit_error(kNoText);
    }
    // One answer gets one outcome: whatever the stream still sends after its completion is not shown.
    ended_ = true;
  } else if (*type == "error" || *type == "response.failed") {
    emit_error(model_api_error_text(responses_error_message(event), context_.web_search));
    ended_ = true;
  }
}

void ResponsesStreamReader::emit_delta(std::string_view text) {
  // The event carries the position where this text starts, so it goes out before the offset grows.
  // After "你好" at offset 0, the next delta starts at 2.
  emit_responses_chat_event(sink_, context_.request_id, "delta", text, std::nullopt, nullptr, offset_);
  offset_ += count_utf16_units(text);
}

void ResponsesStreamReader::emit_error(std::string_view text) {
  emit_responses_chat_event(sink_, context_.request_id, "error", std::nullopt, text, nullptr, std::nullopt);
}

void read_reply_body(ChatEventSink& sink, ChatReplyContext const& context, int status, Result<std::string> const& body,
                     ReplyStyle const& style) {
  if (context.cancelled()) {
    return;
  }
  auto emit_error = [&](std::string_view text) {
    style.emit(sink, context.request_id, "error", std::nullopt, text, nullptr, std::nullopt);
  };
  if (!body) {
    emit_error(fmt::format("对话响应无效：{}", body.error()));
    return;
  }
  // Comes before the status test, so an error status with an unparsable body is reported as an
  // invalid reply.
  auto reply = parse_json(*body, kReplyJsonOptions);
  if (!reply) {
    emit_error(fmt::format("对话响应无效：{}", reply.error()));
    return;
  }
  if (status >= 200 && status <= 299) {
    std::string text = style.answer_text(*reply);
    // The flag may have been set while the body was being parsed. Past this point the delta and
    // its completion are both sent.
    if (context.cancelled()) {
      return;
    }
    if (text.empty()) {
      emit_error(kNoText);
      return;
    }
    style.emit(sink, context.request_id, "delta", text, std::nullopt, nullptr, 0);
    style.emit(sink, context.request_id, "complete", std::nullopt, std::nullopt,
               reply_value_or_null(reply_member(*reply, "usage")), std::nullopt);
    return;
  }
  std::string message = style.error_message(*reply).value_or(std::string(kDefaultApiError));
  // The status is appended outside `model_api_error_text`, so a web search prefix stays in front
  // and the status at the end.
  emit_error(fmt::format("{}（HTTP {}）", model_api_error_text(message, context.web_search), http_status_display(status)));
}

void read_responses_body(ChatEventSink& sink, ChatReplyContext const& context, int status,
                         Result<std::string> const& body) {
  if (context.cancelled()) {
    return;
  }
  if (is_retried_status(status)) {
    // Attempts count from 1, so attempt 3 means 2 retries. The guard keeps an attempt of 0 from
    // wrapping the unsigned subtraction.
    std::uint32_t retries = context.attempt > 0 ? context.attempt - 1 : 0;
    emit_responses_chat_event(sink, context.request_id, "error", std::nullopt,
                              fmt::format("模型服务暂时不可用，已自动重试 {} 次，请稍后再试（HTTP {}）", retries,
                                          http_status_display(status)),
                              nullptr, std::nullopt);
    return;
  }
  static constexpr ReplyStyle kResponses{
      .answer_text = extract_output_text,
      .error_message = [](Json const& reply) -> std::optional<std::string> {
        auto message = reply_string(reply_path(reply, {"error", "message"}));
        return message ? std::optional<std::string>(*message) : std::nullopt;
      },
      .emit = emit_responses_chat_event,
  };
  read_reply_body(sink, context, status, body, kResponses);
}

}  // namespace orv
