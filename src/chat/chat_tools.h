#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "chat/chat_model.h"
#include "support/json.h"

namespace orv {

// Public model ids that get the gateway's native tools, besides the deployment's tier ids.
inline constexpr std::array<std::string_view, 23> kNativeToolModelIds = {
    "o1",          "o3",          "gpt-5",        "gpt-4o",       "o3-pro",       "gpt-4.1",
    "gpt-5.1",     "gpt-5.2",     "gpt-5.3",      "o1-mini",      "o3-mini",      "o4-mini",
    "gpt-5-mini",  "gpt-5-nano",  "o1-preview",   "gpt-4o-mini",  "gpt-5-codex",  "gpt-4.1-mini",
    "gpt-4.1-nano", "gpt-5.1-mini", "gpt-5.1-codex", "gpt-5.2-codex", "gpt-5.3-codex",
};

inline constexpr std::int64_t kCompactThresholdTokens = 272000;

// Hosted web search, server-side compaction and the priority tier.
bool model_supports_native_tools(std::string_view model_id);

// One Responses input item, or nothing when the message carries neither text nor images.
std::optional<Json> convert_responses_input(ChatMessageInput const& message);
Json collect_responses_input(std::span<ChatMessageInput const> messages);

Json build_responses_request(std::string_view model_id, Json input, std::string_view effort, bool stream,
                             bool native_web_search, std::optional<std::string_view> search_results, bool fast_mode);

}  // namespace orv
