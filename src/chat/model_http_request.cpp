#include "chat/model_http_request.h"

#include <fmt/format.h>

#include "chat/product_headers.h"
#include "context/app_context.h"

namespace orv {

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
  for (auto& [name, value] : headers) {
    request.header(std::move(name), std::move(value));
  }
  return request;
}

}  // namespace orv
