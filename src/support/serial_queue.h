#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace orv {

// Starts `body` on a detached thread named `name` (at most 15 bytes are kept, the system's limit). An
// exception that escapes `body` is reported as a panic (report_panic) and ends only that thread, as a job of
// the pools does. Throws std::system_error when no thread can be created.
std::thread::id start_detached_thread(std::string_view name, std::function<void()> body);

// One named thread that runs posted jobs one at a time, in posting order. It lives on the heap for the
// whole run and is never joined (a job may sit in a long call at exit), so the thread stays the same for
// the process's life. A job that throws is reported as a panic and the thread goes on with the next.
class SerialQueue {
 public:
  static SerialQueue& start(std::string_view name);

  void post(std::function<void()> job);
  // Runs `job` on the queue's thread and waits until it has run; an exception it throws comes back here.
  // For short jobs that must run on that one thread (a fork whose child outlives a thread that exits). The
  // wait has no deadline: the job refers to the caller's frame, which must outlive it.
  void run_and_wait(std::function<void()> const& job);
  // Waits until the jobs posted before this call have run; false when `deadline` passed first. The wait
  // holds nothing of the caller's frame, so giving up leaves the queue sound.
  bool wait_until_idle(std::chrono::steady_clock::time_point deadline);
  // Whether the caller is the queue's thread.
  bool on_queue_thread() const;

  SerialQueue(SerialQueue const&) = delete;
  SerialQueue& operator=(SerialQueue const&) = delete;

 private:
  SerialQueue() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orv
