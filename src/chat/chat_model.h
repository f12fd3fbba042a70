#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// One message of the conversation as the interface sends it.
struct ChatMessageInput {
  std::string role;  // "user" or "assistant" once validated
  std::string text;
  std::vector<std::string> images;  // data URLs
};

// Decodes one element of a command's `messages` argument: `role` and `text` are required strings, `images`
// an optional list of strings (absent means none; null or another type fails). Other keys are ignored.
void from_json(Json const& value, ChatMessageInput& message);

// Counts of a validated conversation; sent to the gateway as the conversation headers.
struct ConversationStats {
  std::uint64_t message_count = 0;
  std::uint64_t text_chars = 0;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes = 0;

  bool operator==(ConversationStats const&) const = default;
};

inline constexpr std::size_t kMaxChatMessages = 80;
inline constexpr std::uint64_t kMaxChatTextChars = 240'000;
inline constexpr std::size_t kMaxChatImages = 5;
inline constexpr std::size_t kMaxChatImagePayloadBytes = 13'981'018;  // Base64 length of 10 MiB
inline constexpr std::size_t kMaxChatImageBytes = 10 * 1024 * 1024;
inline constexpr std::uint64_t kMaxChatImageTotalBytes = 20 * 1024 * 1024;

// Stops at the first rule that fails and answers its finished message. Callers reject an empty list first.
Result<ConversationStats> validate_chat_messages(std::span<ChatMessageInput const> messages);

// Style of a model request: true selects the Messages style, false the Responses style.
bool is_anthropic_model(std::string_view model_id);

std::string model_endpoint_url(std::string_view base_url, bool anthropic);

inline constexpr std::int64_t kMessagesMaxTokens = 128000;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// One Messages item, or nothing when the message carries neither text nor images.
std::optional<Json> convert_messages_content(ChatMessageInput const& message);
Json collect_messages_content(std::span<ChatMessageInput const> messages);
Json image_to_messages_source(std::string_view image);

Json build_messages_request(std::string_view model_id, std::span<ChatMessageInput const> messages, std::string_view effort,
                            bool stream, std::optional<std::string_view> search_results);

}  // namespace orv
