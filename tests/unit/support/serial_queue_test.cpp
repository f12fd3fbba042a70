/*
 * Exercises a queue that runs posted closures in order on its own named thread, and a helper that
 * starts a detached thread. The fixture routes panic messages into a vector guarded by a mutex,
 * because the hook runs on the thread that failed while the test reads from its own. Promises and
 * idle waits carry a time limit, so that a stuck queue fails the test instead of hanging it.
 */
#include "support/serial_queue.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/panic.h"

namespace orv {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);

// A Linux thread name takes at most 16 bytes with its terminator; the zeroed buffer gives an empty
// string if the call fails.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class SerialQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_panic_hook([this](PanicInfo const& info) {
      std::lock_guard lock(mutex_);
      panics_.push_back(info.message.value_or("<none>"));
    });
  }
  // The hook captures this fixture, so it has to go before the fixture does.
  void TearDown() override { set_panic_hook(nullptr); }

  std::vector<std::string> panics() {
    std::lock_guard lock(mutex_);
    return panics_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> panics_;
};

TEST_F(SerialQueueTest, RunsJobsInOrderOnOneNamedThread) {
  auto& queue = SerialQueue::start("queue-test-long-name");
  EXPECT_FALSE(queue.on_queue_thread());
  std::vector<int> order;  // only the queue's thread writes it
  std::vector<std::string> names;
  std::vector<bool> on_queue;
  for (int i = 0; i < 100; ++i) {
    queue.post([&, i] {
      order.push_back(i);
      names.push_back(thread_name());
      on_queue.push_back(queue.on_queue_thread());
    });
  }
  std::promise<void> drained;
  // Posted last, so once it runs the hundred jobs before it are done, and the promise makes their
  // writes visible here without a lock.
  queue.post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(kWaitLimit), std::future_status::ready);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(order[i], i);
    ASSERT_EQ(names[i], "queue-test-long");  // the system keeps 15 bytes
    ASSERT_TRUE(on_queue[i]);
  }
}

// A job that throws is reported through the panic hook and the queue goes on; a waiting caller gets the
// exception back instead.
TEST_F(SerialQueueTest, AThrowingJobIsAPanicAndTheQueueGoesOn) {
  auto& queue = SerialQueue::start("queue-test");
  queue.post([] { throw std::runtime_error("broken job"); });
  std::promise<void> next;
  // Runs only after the throwing job has been dealt with, so panics() needs no polling below.
  queue.post([&] { next.set_value(); });
  ASSERT_EQ(next.get_future().wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(panics(), std::vector<std::string>{"broken job"});

  EXPECT_THROW(queue.run_and_wait([] { throw std::logic_error("waited job"); }), std::logic_error);
  bool ran_on_queue = false;
  queue.run_and_wait([&] { ran_on_queue = queue.on_queue_thread(); });
  EXPECT_TRUE(ran_on_queue);
  // Still one: the exception handed back to the waiting caller was not sent to the hook as well.
  EXPECT_EQ(panics().size(), 1u);
}

// The bounded wait covers the jobs posted before it, and gives up while one of them is still running.
TEST_F(SerialQueueTest, WaitsUntilIdleWithinADeadline) {
  auto& queue = SerialQueue::start("queue-test");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> ran;  // written by the queue's thread, read after a successful wait
  queue.post([released] { released.wait(); });
  queue.post([&] { ran.push_back(1); });
  // The first job blocks until release is set, so these 20 ms have to run out.
  EXPECT_FALSE(queue.wait_until_idle(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  release.set_value();
  ASSERT_TRUE(queue.wait_until_idle(std::chrono::steady_clock::now() + kWaitLimit));
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_TRUE(queue.wait_until_idle(std::chrono::steady_clock::now() + kWaitLimit));
}

TEST_F(SerialQueueTest, DetachedThreadIsNamedAndItsPanicReported) {
  std::promise<std::string> name;
  start_detached_thread("detached-test", [&] {
    name.set_value(thread_name());
    throw std::runtime_error("detached failure");
  });
  auto future = name.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(future.get(), "detached-test");
  auto const deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // The name is set before the throw, so the hook may not have run yet when the future is ready;
  // poll for its message.
  while (panics().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(panics(), std::vector<std::string>{"detached failure"});
}

}  // namespace
}  // namespace orv
