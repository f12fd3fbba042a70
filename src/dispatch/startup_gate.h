#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

namespace orv {

// The start-up work that runs beside the main window's first load (the session migrations and the built-in
// skill sync): the window and its page need none of it, but commands that read sessions or skills must see
// it done. A call that arrives while the work runs is kept, and the kept calls run in arrival order once the
// work has ended or its deadline has passed, whichever comes first. A managed state: without one (tests, the
// headless invoker) nothing waits.
class StartupGate {
 public:
  // At once when the gate is open; otherwise kept for open().
  void run_when_open(std::function<void()> call);
  // Runs the kept calls in order on this thread (calls that arrive meanwhile join them), then lets every
  // later call through at once. Only the first call does anything.
  void open();
  bool is_open() const;
  // Waits until the gate opens or `deadline` passes, whichever is first; true when it opened (or is opening).
  bool wait_open_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  std::deque<std::function<void()>> kept_;
  bool open_ = false;
  bool opening_ = false;
};

// The longest the work may keep a command waiting: then the command runs with what the work has done so far
// (an import of thousands of old sessions goes on beside it).
inline constexpr auto kStartupWorkDeadline = std::chrono::seconds(30);

// The commands the interface asks while it starts that read nothing the start-up work writes: they never wait.
bool command_skips_startup_gate(std::string_view command);

}  // namespace orv
