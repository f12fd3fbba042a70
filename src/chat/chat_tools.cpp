/*
 * Builds the JSON body of a Responses request. `collect_responses_input` turns chat messages into
 * input items, which the caller hands to `build_responses_request` along with the model id and
 * options. The model id then decides, through `model_supports_native_tools`, whether compaction
 * and the priority tier may be asked for.
 */
#include "chat/chat_tools.h"

#include <algorithm>

#include "chat/chat_instructions.h"
#include "chat/chat_settings.h"
#include "support/text.h"

namespace orv {

bool model_supports_native_tools(std::string_view model_id) {
  std::string id = ascii_lowercase(trim_unicode_whitespace(model_id));
  if (id.empty()) {
    return false;
  }
  auto listed = [&](auto const& ids) { return std::ranges::find(ids, std::string_view(id)) != ids.end(); };
  if (listed(kNativeToolModelIds) || listed(kNativeTierModelIds)) {
    return true;
  }
  // Covers unlisted search variants: "gpt-4o-search-preview" passes, as the search for "search"
  // starts just after "gpt-".
  return id.starts_with("gpt-") && id.find("search", 4) != std::string::npos;
}

std::optional<Json> convert_responses_input(ChatMessageInput const& message) {
  Json content = Json::array();
  // Trimming only decides whether there is text; the message itself is sent with its whitespace
  // intact.
  if (!trim_unicode_whitespace(message.text).empty()) {
    std::string_view type = message.role == "assistant" ? "output_text" : "input_text";
    content.push_back(Json{{"type", type}, {"text", message.text}});
  }
  for (auto const& image : message.images) {
    content.push_back(Json{{"type", "input_image"}, {"image_url", image}});
  }
  if (content.empty()) {
    return std::nullopt;
  }
  return Json{{"role", message.role}, {"content", std::move(content)}};
}

Json collect_responses_input(std::span<ChatMessageInput const> messages) {
  Json items = Json::array();
  for (auto const& message : messages) {
    // Messages without content are left out, so the result can be shorter than `messages`, or an
    // empty array.
    if (auto item = convert_responses_input(message)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

Json build_responses_request(std::string_view model_id, Json input, std::string_view effort, bool stream,
                             bool native_web_search, std::optional<std::string_view> search_results, bool fast_mode) {
  bool const native_tools = model_supports_native_tools(model_id);
  Json body = {
      {"model", model_id},
      {"input", std::move(input)},
      {"instructions", build_chat_instructions(search_results)},
      {"store", false},
      {"stream", stream},
      {"reasoning", {{"effort", effort}}},
  };
  // Follows the caller's flag alone; the model id is not consulted here.
  if (native_web_search) {
    body["tools"] = Json::array({Json{{"type", "web_search"}}});
    body["tool_choice"] = "auto";
  }
  if (native_tools) {
    body["context_management"] = Json::array({Json{{"type", "compaction"}, {"compact_threshold", kCompactThresholdTokens}}});
  }
  // For a model without native tools, fast mode is dropped without an error and the body has no
  // "service_tier".
  if (fast_mode && native_tools) {
    body["service_tier"] = "priority";
  }
  return body;
}

}  // namespace orv
