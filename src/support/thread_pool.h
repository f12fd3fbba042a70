#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <string>

#include "support/panic.h"
#include "support/result.h"

namespace orv {

// The async runtime: a fixed worker pool for tasks and an elastic pool for blocking jobs. Both live on the
// heap for the whole run and are never joined (a worker may sit in a long read at exit).
// A task or job that throws is a panic reported through the panic hook; the thread keeps serving.
// Fixed size: the hardware threads, at least 2.
class WorkerPool {
 public:
  static WorkerPool& shared();
  void post(std::function<void()> task);
  std::size_t thread_count() const;
};

// Elastic: a job never waits for a busy thread while fewer than 512 exist; idle threads retire after 10 s.
class BlockingPool {
 public:
  static BlockingPool& shared();
  void post(std::function<void()> job);
  // Threads alive now (busy or idle).
  std::size_t thread_count() const;
};

// Runs `job` on the blocking pool and waits for it. An exception that escapes the job is a panic: it is
// reported through the panic hook and becomes the failure text "<what>" that the caller wraps in its own
// message.
template <typename T>
Result<T> run_blocking(std::function<Result<T>()> job) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  BlockingPool::shared().post([promise, job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      PanicInfo info = panic_info_from(std::current_exception());
      promise->set_value(fail(info.message.value_or("unknown panic")));
      report_panic(info);
    }
  });
  return future.get();
}

}  // namespace orv
