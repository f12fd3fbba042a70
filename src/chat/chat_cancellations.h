#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/guarded.h"
#include "support/result.h"

namespace orv {

// Set once to stop a request; never cleared. Shared by the registry entry, the chat thread and its guard.
using ChatCancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kChatCancellationsUnavailable = "对话取消状态不可用";

// The running chat requests by request id. One per process, shared with every chat thread.
class ChatCancellations {
 public:
  // A new flag for `request_id`; an older request registered under the same id is told to stop. When the
  // registry lock is poisoned the request runs unregistered and cannot be cancelled.
  ChatCancelFlag register_request(std::string const& request_id);

  // Removes the entry only when it still holds `flag` itself (a newer request with the same id keeps its own).
  void deregister(std::string const& request_id, ChatCancelFlag const& flag);

  // Sets and removes the flag of `request_id`: true when there was one.
  Result<bool> cancel(std::string const& request_id);

  Guarded<std::unordered_map<std::string, ChatCancelFlag>>& entries_for_testing() { return entries_; }

 private:
  Guarded<std::unordered_map<std::string, ChatCancelFlag>> entries_;
};

// Made first thing by a chat thread; deregisters the request on every way out of it.
class ChatCancelRegistration {
 public:
  ChatCancelRegistration(std::string request_id, std::shared_ptr<ChatCancellations> registry, ChatCancelFlag flag)
      : request_id_(std::move(request_id)), registry_(std::move(registry)), flag_(std::move(flag)) {}
  ~ChatCancelRegistration() {
    if (registry_ != nullptr) {
      registry_->deregister(request_id_, flag_);
    }
  }
  ChatCancelRegistration(ChatCancelRegistration const&) = delete;
  ChatCancelRegistration& operator=(ChatCancelRegistration const&) = delete;

 private:
  std::string request_id_;
  std::shared_ptr<ChatCancellations> registry_;
  ChatCancelFlag flag_;
};

}  // namespace orv
