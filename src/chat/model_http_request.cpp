/*
 * Prepares a model call in two steps. `prepare_model_call` checks the input and collects
 * statistics, base URL and key; the caller then forms the URL and body and passes them with the
 * key and statistics to `model_http_request`. Nothing is sent here.
 */
#include "chat/model_http_request.h"

#include <fmt/format.h>

#include "accounts/provider_settings.h"
#include "accounts/session_credentials.h"
#include "chat/product_headers.h"
#include "context/app_context.h"

namespace orv {

Result<ModelCallBasis> prepare_model_call(AppHandle& app, std::span<ChatMessageInput const> messages) {
  if (messages.empty()) {
    return fail("对话内容不能为空");
  }
  auto stats = ORV_TRY(validate_chat_messages(messages));
  auto settings = ORV_TRY(load_provider_settings(app));
  auto api_key = resolve_model_api_key(app);
  if (!api_key) {
    return fail("请先登录私有 API");
  }
  // The statistics from validation travel with the call, so the headers can report them without
  // counting the messages again.
  return ModelCallBasis{.stats = stats, .base_url = std::move(settings.base_url), .api_key = std::move(*api_key)};
}

HttpRequest model_http_request(std::string url, std::string_view api_key, bool anthropic, Json const& body,
                               ConversationStats const& stats) {
  HttpRequest request = HttpRequest::post(std::move(url));
  request.header("Authorization", fmt::format("Bearer {}", api_key));
  if (anthropic) {
    request.header("anthropic-version", std::string(kAnthropicVersion));
  }
  request.json(body);
  HeaderList headers;
  apply_conversation_headers(headers, kVersionText, product_mode::kChat, stats);
  // Names and values are moved out, which is fine because the local list is not read afterwards.
  for (auto& [name, value] : headers) {
    request.header(std::move(name), std::move(value));
  }
  return request;
}

}  // namespace orv
