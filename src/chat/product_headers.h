#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat_model.h"

namespace orv {

// Headers of a request under construction, in the order they are added; the caller applies them.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Values of X-Orvendale-Mode.
namespace product_mode {
inline constexpr std::string_view kChat = "chat";
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kImage = "image";
inline constexpr std::string_view kTask = "task";
}  // namespace product_mode

inline constexpr std::string_view kEngineVersion = "17.3.4";
inline constexpr std::string_view kContextGuard = "1";

// Adds the four client headers. `app_version` is the application's package version, read by the caller
// each time it prepares a request.
HeaderList& apply_client_headers(HeaderList& request, std::string_view app_version, std::string_view mode);

// The client headers, then the four conversation headers when `stats` is given.
HeaderList& apply_conversation_headers(HeaderList& request, std::string_view app_version, std::string_view mode,
                                       std::optional<ConversationStats> const& stats);

// The client headers with mode "task" as the compact JSON object the agent runtime reads from
// PI_REQUEST_HEADERS_JSON.
std::string pi_request_headers_json(std::string_view app_version);

}  // namespace orv
