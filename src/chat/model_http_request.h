#pragma once

#include <string>
#include <string_view>

#include "chat/chat_model.h"
#include "support/http_client.h"
#include "support/json.h"

namespace orv {

// The request both chat callers send to the model gateway: a POST of the JSON body to `url` with the bearer
// model key, "anthropic-version" in the Messages style, and the product and conversation headers in mode
// "chat". The chat stream adds its idempotency key itself.
HttpRequest model_http_request(std::string url, std::string_view api_key, bool anthropic, Json const& body,
                               ConversationStats const& stats);

}  // namespace orv
