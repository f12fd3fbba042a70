/*
 * Runs callables on detached threads and reports what they throw instead of letting it leave the
 * thread. A queue is one such thread looping over a deque that a mutex guards: posting appends at
 * the back and wakes the loop, which takes from the front. Both waiting calls are built on
 * posting: each queues a job that fulfils a promise, then blocks on its future.
 */
#include "support/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/panic.h"

namespace orv {
namespace {

constexpr std::size_t kThreadNameMaxBytes = 15;

void name_this_thread(std::string const& name) {
  pthread_setname_np(pthread_self(), name.substr(0, kThreadNameMaxBytes).c_str());
}

void run_reporting_panics(std::function<void()> const& job) {
  try {
    job();
  } catch (...) {
    report_panic(panic_info_from(std::current_exception()));
  }
}

}  // namespace

std::thread::id start_detached_thread(std::string_view name, std::function<void()> body) {
  std::thread thread([name = std::string(name), body = std::move(body)] {
    name_this_thread(name);
    run_reporting_panics(body);
  });
  // Read before detach, because a detached std::thread object answers the default id.
  std::thread::id const id = thread.get_id();
  thread.detach();
  return id;
}

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::thread::id thread;  // set before the first job is posted, never changed
};

SerialQueue& SerialQueue::start(std::string_view name) {
  auto* queue = new SerialQueue();  // never destroyed, like the pools
  auto state = std::make_shared<State>();
  queue->state_ = state;
  // The thread owns a share of the state. It may already be waiting when its id is stored, which
  // is harmless because the loop itself does not read the id.
  state->thread = start_detached_thread(name, [state] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->wake.wait(lock, [&] { return !state->jobs.empty(); });
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      // The mutex is released by now, so a job may post to its own queue without deadlocking.
      run_reporting_panics(job);
      job = nullptr;  // captured state is released before the thread waits again
    }
  });
  return *queue;
}

void SerialQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->wake.notify_one();
}

// Must not be called from a job on this queue: the posted job could not start while its own thread
// blocks here.
void SerialQueue::run_and_wait(std::function<void()> const& job) {
  std::promise<void> done;
  auto finished = done.get_future();
  post([&job, &done] {
    try {
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

bool SerialQueue::wait_until_idle(std::chrono::steady_clock::time_point deadline) {
  // Shared with the posted job, which may fulfil the promise long after a timed-out caller has
  // returned.
  auto idle = std::make_shared<std::promise<void>>();
  auto reached = idle->get_future();
  post([idle] { idle->set_value(); });
  return reached.wait_until(deadline) == std::future_status::ready;
}

bool SerialQueue::on_queue_thread() const { return state_->thread == std::this_thread::get_id(); }

}  // namespace orv
