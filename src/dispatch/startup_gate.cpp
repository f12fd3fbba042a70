#include "dispatch/startup_gate.h"

#include "command/command_table.h"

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
  auto index = find_command(command);
  return index && kCommandTable[*index].served_during_startup;
}

}  // namespace orv
