#pragma once

#include <span>
#include <string>
#include <string_view>

#include "chat/chat_model.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// What both chat callers check before a model call, in this order: the messages (not empty, within the
// limits), the provider settings, then the model key ("请先登录私有 API" when there is none).
struct ModelCallBasis {
  ConversationStats stats;
  std::string base_url;
  std::string api_key;
};
Result<ModelCallBasis> prepare_model_call(AppHandle& app, std::span<ChatMessageInput const> messages);

// The request both chat callers send to the model gateway: a POST of the JSON body to `url` with the bearer
// model key, "anthropic-version" in the Messages style, and the product and conversation headers in mode
// "chat". The chat stream adds its idempotency key itself.
HttpRequest model_http_request(std::string url, std::string_view api_key, bool anthropic, Json const& body,
                               ConversationStats const& stats);

}  // namespace orv
