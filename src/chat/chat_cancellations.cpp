/*
 * Keeps one shared stop flag per running request id, changing the map only under its lock. A flag
 * outlives its map entry for as long as a holder shares it.
 */
#include "chat/chat_cancellations.h"

namespace orv {

ChatCancelFlag ChatCancellations::register_request(std::string const& request_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto entries = entries_.lock();
  if (!entries) {
    return flag;
  }
  auto [it, inserted] = (*entries)->try_emplace(request_id, flag);
  // try_emplace leaves an existing entry alone. The older request sees its own flag turn true,
  // while the new one starts with a false flag.
  if (!inserted) {
    it->second->store(true);
    it->second = flag;
  }
  return flag;
}

void ChatCancellations::deregister(std::string const& request_id, ChatCancelFlag const& flag) {
  auto entries = entries_.lock();
  if (!entries) {
    return;
  }
  auto it = (*entries)->find(request_id);
  if (it != (*entries)->end() && it->second == flag) {
    (*entries)->erase(it);
  }
}

Result<bool> ChatCancellations::cancel(std::string const& request_id) {
  auto entries = entries_.lock();
  if (!entries) {
    return fail(std::string(kChatCancellationsUnavailable));
  }
  // Extracting removes the entry at once, so a second cancel of the same id answers false.
  auto node = (*entries)->extract(request_id);
  if (node.empty()) {
    return false;
  }
  node.mapped()->store(true);
  return true;
}

}  // namespace orv
