#include "support/thread_pool.h"
#include "support/serial_queue.h"

#include "support/panic.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace orv {

namespace {

constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingIdleRetirement = std::chrono::seconds(10);

// A job that throws has nobody to answer: it is a panic, reported through the panic hook (start-up log and
// box in the program), and the thread keeps serving.
void run_guarded(std::function<void()>& job, char const* pool_name) {
  try {
    job();
  } catch (...) {
    PanicInfo info = panic_info_from(std::current_exception());
    info.message = std::string("panic in ") + pool_name + " job: " + info.message.value_or("unknown panic");
    report_panic(info);
  }
}

std::size_t worker_count() { return std::max(2U, std::thread::hardware_concurrency()); }

}  // namespace

// Both pools live on the heap for the whole run and their threads are detached: at exit no thread is
// joined, and no destructor runs while a worker still waits on the pool's condition variable.
struct WorkerPoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
};

struct BlockingPoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

namespace {

WorkerPoolState& worker_state() {
  static WorkerPoolState* state = [] {
    auto* created = new WorkerPoolState;
    for (std::size_t index = 0; index < worker_count(); ++index) {
      start_detached_thread("worker", [created] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock lock(created->mutex);
            created->wake.wait(lock, [created] { return !created->tasks.empty(); });
            task = std::move(created->tasks.front());
            created->tasks.pop_front();
          }
          run_guarded(task, "worker pool");
        }
      });
    }
    return created;
  }();
  return *state;
}

BlockingPoolState& blocking_state() {
  static BlockingPoolState* state = new BlockingPoolState;
  return *state;
}

void blocking_thread_loop(BlockingPoolState* state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    bool const has_job = state->wake.wait_for(lock, kBlockingIdleRetirement, [state] { return !state->jobs.empty(); });
    --state->idle;
    if (!has_job) {
      --state->threads;
      return;
    }
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    run_guarded(job, "blocking pool");
    job = nullptr;  // captured state is released outside the lock, before the thread waits again
    lock.lock();
  }
}

}  // namespace

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = [] {
    worker_state();
    return new WorkerPool;
  }();
  return *pool;
}

void WorkerPool::post(std::function<void()> task) {
  auto& state = worker_state();
  {
    std::lock_guard lock(state.mutex);
    state.tasks.push_back(std::move(task));
  }
  state.wake.notify_one();
}

BlockingPool& BlockingPool::shared() {
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

void BlockingPool::post(std::function<void()> job) {
  auto& state = blocking_state();
  std::lock_guard lock(state.mutex);
  state.jobs.push_back(std::move(job));
  // Every queued job needs an idle thread of its own, or a job may wait for one that waits on it.
  if (state.jobs.size() > state.idle && state.threads < kMaxBlockingThreads) {
    try {
      start_detached_thread("blocking", [&state] { blocking_thread_loop(&state); });
      ++state.threads;
    } catch (std::system_error const&) {
      // Out of threads: the job waits for a busy thread to come free.
    }
  }
  state.wake.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  auto& state = blocking_state();
  std::lock_guard lock(state.mutex);
  return state.threads;
}

std::size_t WorkerPool::thread_count() const { return worker_count(); }

}  // namespace orv
