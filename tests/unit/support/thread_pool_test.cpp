/*
 * Tests the blocking pool, the worker pool and run_blocking by making jobs depend on each other.
 * Jobs report to a Rendezvous, a counter under a mutex with a condition variable, and the test
 * thread waits on another one for them to end. Waits inside jobs are shorter than the test's own
 * wait, so a pool with too few threads shows up as a wrong count and not as a hang.
 */
#include "support/thread_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Counts arrivals; waits (bounded) for a number of them.
class Rendezvous {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  // The predicate looks at the running total, so arrivals before the call count too; false means
  // the limit passed first.
  bool wait_for_count(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

TEST(BlockingPool, GrowsSoThatJobsWaitingOnEachOtherAllFinish) {
  // Each job waits until all have started: a pool that does not grow past its busy threads never
  // lets the last ones start.
  int const jobs = static_cast<int>(WorkerPool::shared().thread_count()) * 2 + 8;
  Rendezvous started;
  Rendezvous finished;
  std::atomic<int> met_all{0};
  for (int index = 0; index < jobs; ++index) {
    BlockingPool::shared().post([&] {
      started.arrive();
      // A job that times out still arrives at finished but leaves met_all short, which tells a
      // missing thread from a lost job.
      if (started.wait_for_count(jobs, 20s)) ++met_all;
      finished.arrive();
    });
  }
  ASSERT_TRUE(finished.wait_for_count(jobs, 60s));
  EXPECT_EQ(met_all.load(), jobs);
  EXPECT_GE(BlockingPool::shared().thread_count(), static_cast<std::size_t>(jobs));
}

TEST(WorkerPool, RunsTasksOnSeveralThreads) {
  auto& pool = WorkerPool::shared();
  // With a single thread the first task below would sit in its wait while the second could not
  // start.
  ASSERT_GE(pool.thread_count(), 2U);
  // Two tasks that need each other prove at least two threads serve the pool.
  Rendezvous both;
  Rendezvous done;
  std::atomic<int> met{0};
  for (int index = 0; index < 2; ++index) {
    pool.post([&] {
      both.arrive();
      if (both.wait_for_count(2, 20s)) ++met;
      done.arrive();
    });
  }
  ASSERT_TRUE(done.wait_for_count(2, 30s));
  EXPECT_EQ(met.load(), 2);
}

TEST(WorkerPool, KeepsServingAfterATaskThrows) {
  Rendezvous done;
  WorkerPool::shared().post([] { throw std::runtime_error("task failed"); });
  for (int index = 0; index < 4; ++index) WorkerPool::shared().post([&] { done.arrive(); });
  EXPECT_TRUE(done.wait_for_count(4, 30s));
}

TEST(RunBlocking, GivesTheResultAndTurnsAnExceptionIntoAFailure) {
  // Kept to show that the body runs on another thread than the caller's.
  auto const thread_id = std::this_thread::get_id();
  auto const value = run_blocking<int>([&]() -> Result<int> {
    EXPECT_NE(std::this_thread::get_id(), thread_id);
    return 42;
  });
  EXPECT_EQ(value.value_or(0), 42);

  auto const failed = run_blocking<int>([]() -> Result<int> { return fail("no value"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no value");

  // The exception does not reach the caller; its what() text becomes the error of the result.
  auto const thrown = run_blocking<int>([]() -> Result<int> { throw std::runtime_error("disk vanished"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "disk vanished");
}

}  // namespace
}  // namespace orv
