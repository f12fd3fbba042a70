#include "shell/startup_gate.h"

#include <algorithm>
#include <array>

namespace orv {

void StartupGate::run_when_open(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      kept_.push_back(std::move(call));
      return;
    }
  }
  call();
}

void StartupGate::open() {
  std::unique_lock lock(mutex_);
  if (open_ || opening_) {
    return;
  }
  opening_ = true;
  opened_.notify_all();
  // Calls that arrive while the kept ones run are kept too, so they all keep their arrival order.
  while (!kept_.empty()) {
    std::deque<std::function<void()>> calls;
    calls.swap(kept_);
    lock.unlock();
    for (auto& call : calls) {
      call();
    }
    lock.lock();
  }
  open_ = true;
}

bool StartupGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool StartupGate::wait_open_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return opened_.wait_until(lock, deadline, [this] { return open_ || opening_; });
}

bool command_skips_startup_gate(std::string_view command) {
  // The start of the interface: its account status, launch targets, appearance and saved workspace state.
  constexpr std::array<std::string_view, 5> kStartupGateFreeCommands = {
      "provider_get", "take_pending_open_targets", "sync_app_appearance", "durable_workspace_state_load",
      "durable_workspace_state_save"};
  return std::ranges::find(kStartupGateFreeCommands, command) != kStartupGateFreeCommands.end();
}

}  // namespace orv
