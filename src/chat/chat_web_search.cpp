/*
 * Judges whether a question calls for a web search and runs such a search as its own, non-streamed
 * Responses request. `last_user_text` supplies a question from existing input items, and
 * `looks_like_search_request` sorts it by phrase lists. `run_web_search_worker` sends the
 * question, then reads the reply with the same text and source helpers the chat uses. It keeps no
 * state between calls.
 */
#include "chat/chat_web_search.h"

#include <fmt/format.h>

#include "chat/chat_settings.h"
#include "chat/chat_stream_response.h"
#include "chat/product_headers.h"
#include "chat/reply_fields.h"
#include "chat/stream_lines.h"
#include "context/app_context.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {
namespace {

constexpr char kUnrecognisedSearchReplyText[] = "Tirra 联网搜索返回的数据无法识别";

template <std::size_t N>
bool contains_any(std::string_view text, std::array<std::string_view, N> const& phrases) {
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

Json search_request_body(std::string_view model, std::string_view question) {
  return Json{
      {"model", model},
      {"input", Json::array({Json{{"role", "user"},
                                  {"content", Json::array({Json{{"type", "input_text"}, {"text", question}}})}}})},
      {"instructions", kWebSearchInstructions},
      {"tools", Json::array({Json{{"type", "web_search"}}})},
      {"tool_choice", "auto"},
      {"reasoning", Json{{"effort", "low"}}},
      {"store", false},
      {"stream", false},
  };
}

}  // namespace

std::optional<std::string> last_user_text(Json const& input_items) {
  if (!input_items.is_array()) {
    return std::nullopt;
  }
  for (auto item = input_items.rbegin(); item != input_items.rend(); ++item) {
    if (reply_string(reply_member(*item, "role")) != "user") {
      continue;
    }
    std::string text;
    Json const* content = reply_member(*item, "content");
    // Content may be one string or an array of parts. Parts without a string "text", such as
    // images, add nothing; the others are joined by line breaks.
    if (auto whole = reply_string(content)) {
      text = *whole;
    } else if (content != nullptr && content->is_array()) {
      bool collected = false;
      for (auto const& part : *content) {
        if (auto piece = reply_string(reply_member(part, "text"))) {
          if (collected) {
            text += '\n';
          }
          text += *piece;
          collected = true;
        }
      }
    }
    std::string_view trimmed = trim_unicode_whitespace(text);
    // Returns instead of going on to an earlier item, so an image-only last message does not bring
    // back an old question.
    if (trimmed.empty()) {
      return std::nullopt;
    }
    return std::string(trimmed);
  }
  return std::nullopt;
}

bool looks_like_search_request(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) {
    return false;
  }
  std::string const question = ascii_lowercase(trimmed);
  // The order of the tests settles mixed questions. "Translate this and list sources" is a search
  // because "sources" is found first; "translate this: latest news" is not, because the edit
  // phrase is met before "latest" and "news" are tried.
  if (contains_any(question, explicit_search_phrases) || contains_any(question, source_request_phrases)) {
    return true;
  }
  if (contains_any(question, edit_intent_phrases)) {
    return false;
  }
  return contains_any(question, recency_phrases) || contains_any(question, topic_phrases);
}

Result<std::string_view> web_search_model(std::string_view configured) {
  // Only the blank test trims; a configured name is returned exactly as given.
  if (trim_unicode_whitespace(configured).empty()) {
    return fail(std::string(kWebSearchModelMissingText));
  }
  return configured;
}

Result<std::string> run_web_search_worker(HttpClient const& client, std::string_view search_url,
                                          std::string_view api_key, std::string_view question) {
  std::string_view trimmed = trim_unicode_whitespace(question);
  if (trimmed.empty()) {
    return fail(std::string(kNoSearchQuestionText));
  }
  // A build without the gateway's model ids must not name a model the gateway does not have.
  auto model = ORV_TRY(web_search_model(kWebSearchModel));
  HttpRequest request = HttpRequest::post(std::string(search_url));
  request.header("Authorization", fmt::format("Bearer {}", api_key));
  request.json(search_request_body(model, trimmed));
  HeaderList headers;
  // Passing no conversation statistics leaves out the message, text and image count headers.
  apply_conversation_headers(headers, kVersionText, product_mode::kSearch, std::nullopt);
  for (auto& [name, value] : headers) {
    request.header(std::move(name), std::move(value));
  }

  auto response = client.send(std::move(request));
  if (!response) {
    // A body that broke off is as unrecognisable as one that is not JSON.
    return fail(response.error().response_head_received ? kUnrecognisedSearchReplyText : "Tirra 联网搜索请求失败");
  }
  auto reply = parse_json(response->body, kReplyJsonOptions);
  // Tested before the status, so an error reply that is not JSON gives the unrecognised-data text
  // without its HTTP code.
  if (!reply) {
    return fail(kUnrecognisedSearchReplyText);
  }
  int const status = response->status;
  if (status < 200 || status > 299) {
    // The view may point into `reply`, which stays alive until the text below has been formatted.
    std::string_view message = reply_string(reply_path(*reply, {"error", "message"})).value_or("模型接口返回错误");
    return fail(fmt::format("Tirra 联网搜索不可用：{}（HTTP {}）", message, http_status_display(status)));
  }
  std::string answer = extract_output_text(*reply);
  std::string sources = collect_output_sources(*reply);
  // Both halves are required: an answer without a single cited URL has an empty sources block and
  // counts as a failure.
  if (trim_unicode_whitespace(answer).empty() || trim_unicode_whitespace(sources).empty()) {
    return fail("Tirra 联网搜索未返回可引用的资料");
  }
  // The sources block starts with its own blank line, so no separator is needed.
  return answer + sources;
}

}  // namespace orv
