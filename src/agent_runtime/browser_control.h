#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/guarded.h"
#include "support/result.h"

namespace orv {


inline constexpr std::string_view kBrowserControlUnavailableText = "浏览器任务状态不可用";
// The ring of cancelled pairs is trimmed only while it holds more than this many.
inline constexpr std::size_t kMaxCancelledBrowserRequests = 512;
// How long ending a request's process tree may take before the rest is left alone.
inline constexpr std::chrono::milliseconds kProcessTreeKillTimeout{3000};

// The process group that holds the processes of a browser request: ending it ends every member at once,
// also those whose parent has already gone. Shared by whoever started the request and its registry entry.
class BrowserRequestJob {
 public:
  explicit BrowserRequestJob(pid_t process_group) : process_group_(process_group) {}

  pid_t process_group() const { return process_group_; }
  // SIGKILL to every member. Refuses group ids that would reach this program's own group or beyond.
  Status terminate() const;

 private:
  pid_t process_group_;
};

// The browser request that runs now for one thread.
struct ActiveBrowserRequest {
  std::string request_id;  // compared byte for byte with the cancelled ids
  std::uint32_t pid = 0;   // the root of the request's process tree
  std::shared_ptr<BrowserRequestJob> job;  // may be empty
};

// Managed state: every cancelled (thread id, request id) pair and the running request of each thread.
// Whatever starts a browser request registers it under its thread id (replacing an older one) and removes
// the entry when the request ends by itself; a cancel that names the running request ends its tree.
struct BrowserControlState {
  struct Data {
    std::deque<std::pair<std::string, std::string>> cancelled_requests;  // oldest first
    std::unordered_map<std::string, ActiveBrowserRequest> active_requests;
  };
  Guarded<Data> data;
};

// Records every (thread, request) pair, keeps the newest kMaxCancelledBrowserRequests, and ends the thread's
// running request when one of the ids names it. Fails only on a poisoned lock. The lock is held throughout,
// including the wait for the tree to end.
Status cancel_browser_requests(BrowserControlState& state, std::string thread_id, std::vector<std::string> request_ids);

// Ends `job` (when given), then the process tree rooted at `pid`: the tree is stopped first so that nothing
// forks away while it is collected from /proc, then the group the root leads and every process found are
// killed, and the call waits for them to go, all within kProcessTreeKillTimeout. Reports nothing. Ids that
// would reach this program itself, its own group or every process (0, 1, values beyond pid_t) end nothing.
void kill_process_tree(std::uint32_t pid, std::shared_ptr<BrowserRequestJob> const& job);

}  // namespace orv
