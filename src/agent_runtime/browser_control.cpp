#include "agent_runtime/browser_control.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_runtime/commands.gen.h"
#include "command/command_call.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/process.h"

namespace orv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A pid that may be signalled as one process: 0 and negative values address groups (and -1 every process),
// 1 is init, and this program never ends itself this way.
bool is_single_process_target(std::uint32_t pid) {
  return pid > 1 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) &&
         static_cast<pid_t>(pid) != ::getpid();
}

// True while the process exists and has not ended (a zombie has ended; its parent reaps it).
bool process_running(pid_t pid) {
  auto stat_text = read_file_text(fmt::format("/proc/{}/stat", pid));
  if (!stat_text) return false;
  std::size_t const close = stat_text->rfind(')');
  if (close == std::string::npos || close + 2 >= stat_text->size()) return false;
  char const state = (*stat_text)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace

Status BrowserRequestJob::terminate() const {
  if (process_group_ <= 1 || process_group_ == ::getpgrp()) {
    return fail(fmt::format("process group {} is not a request's own group", process_group_));
  }
  if (::killpg(process_group_, SIGKILL) != 0) return fail(last_os_error_text());
  return ok();
}

void kill_process_tree(std::uint32_t pid, std::shared_ptr<BrowserRequestJob> const& job) {
  if (!is_single_process_target(pid)) {
    if (job) (void)job->terminate();
    return;
  }
  auto const deadline = SteadyClock::now() + kProcessTreeKillTimeout;
  pid_t const root = static_cast<pid_t>(pid);

  // Stop the tree before anything of it dies: a killed parent hands its children to init, after which
  // /proc no longer shows them under the root, and a stopped process forks no more.
  std::vector<pid_t> tree{root};
  bool const root_exists = ::kill(root, SIGSTOP) == 0 || errno != ESRCH;
  while (root_exists && SteadyClock::now() < deadline) {
    bool grew = false;
    for (pid_t const descendant : find_descendant_pids(root)) {
      if (descendant == ::getpid() || std::ranges::find(tree, descendant) != tree.end()) continue;
      ::kill(descendant, SIGSTOP);
      tree.push_back(descendant);
      grew = true;
    }
    if (!grew) break;
  }

  if (job) (void)job->terminate();
  if (!root_exists) return;
  if (::getpgid(root) == root && root != ::getpgrp()) ::killpg(root, SIGKILL);
  for (pid_t const member : tree) ::kill(member, SIGKILL);

  while (SteadyClock::now() < deadline && std::ranges::any_of(tree, process_running)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status cancel_browser_requests(BrowserControlState& state, std::string thread_id, std::vector<std::string> request_ids) {
  auto data = state.data.lock();
  if (!data) return fail(std::string(kBrowserControlUnavailableText));

  auto const active = (*data)->active_requests.find(thread_id);
  bool const cancels_active =
      active != (*data)->active_requests.end() && std::ranges::find(request_ids, active->second.request_id) != request_ids.end();

  auto& cancelled = (*data)->cancelled_requests;
  for (auto& request_id : request_ids) {
    cancelled.emplace_back(thread_id, std::move(request_id));
  }
  while (cancelled.size() > kMaxCancelledBrowserRequests) {
    cancelled.pop_front();
  }

  if (cancels_active) {
    ActiveBrowserRequest request = std::move(active->second);
    (*data)->active_requests.erase(active);
    kill_process_tree(request.pid, request.job);
  }
  return ok();
}

Result<OrderedJson> browser_cancel_command(CommandCall& call, BrowserCancelArgs& args) {
  auto state = ORV_TRY(call.state<BrowserControlState>("state"));
  return unit_reply(cancel_browser_requests(*state, std::move(args.thread_id), std::move(args.request_ids)));
}

}  // namespace orv
