#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/chat_cancellations.h"
#include "chat/chat_events.h"
#include "chat/chat_model.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// Recovery of a chat request: attempts, their delays and the time after which no retry is scheduled.
inline constexpr std::uint32_t kChatStreamMaxAttempts = kChatMaxAttempts;
inline constexpr std::uint64_t kChatRecoveryBudgetMs = 90'000;

// The wait before attempt `attempt` + 1, for `attempt` 1 to 4: 440, 750, 1760 and 3000 ms.
std::uint64_t chat_retry_delay_ms(std::uint32_t attempt);

// What a chat thread takes from outside besides the network; the program leaves every member empty.
struct ChatStreamSeams {
  std::shared_ptr<ChatEventSink> sink;                             // empty: the app's windows
  std::function<void(std::chrono::milliseconds)> sleep;            // empty: the thread sleeps
  std::function<std::chrono::steady_clock::time_point()> now;      // empty: the steady clock
};

// Everything the chat thread of one request needs; the thread owns it.
struct ChatStreamRequest {
  AppHandle* app = nullptr;
  std::string request_id;
  std::string base_url;
  std::string model;
  Json input_items;  // the messages in the Responses input form
  std::string api_key;
  std::vector<ChatMessageInput> messages;
  std::string effort;
  std::shared_ptr<ChatCancellations> registry;
  ChatCancelFlag cancel;
  ConversationStats stats;
  bool anthropic = false;
  bool web_search = false;
  bool fast_mode = false;
  ChatStreamSeams seams;
};

// The body of "chat_stream": checks the conversation and the login, registers the request and starts its
// detached chat thread. Everything after that reaches the interface as "chat-event"s.
Status start_chat_stream(AppHandle& app, std::shared_ptr<ChatCancellations> registry, std::string request_id,
                         std::string model, std::string effort, std::vector<ChatMessageInput> messages,
                         bool web_search, bool fast_mode, ChatStreamSeams seams = {});

// The chat thread: the optional web search, up to five attempts within the recovery budget, then the reader
// of the request's style. Every outcome is an event; a cancelled request gets none.
void run_chat_stream(ChatStreamRequest request);

}  // namespace orv
