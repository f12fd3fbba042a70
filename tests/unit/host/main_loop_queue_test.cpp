#include "host/main_loop_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

// A loop stand-in: counts wake-ups of each kind, and records what a drain runs and delivers, in order.
struct Loop {
  std::atomic<int> wakes = 0;        // at once (posted work)
  std::atomic<int> frame_wakes = 0;  // at the next frame (events alone)
  std::vector<std::string> log;
  std::vector<std::size_t> batch_sizes;
  MainLoopQueue queue{[this](MainLoopQueue::WakeKind kind) {
    ++(kind == MainLoopQueue::WakeKind::Now ? wakes : frame_wakes);
  }};

  bool turn(std::size_t max_items = MainLoopQueue::kMaxItemsPerTurn) {
    return queue.drain(
        [this](std::vector<MainLoopQueue::Event> const& batch) {
          batch_sizes.push_back(batch.size());
          for (auto const& [name, payload] : batch) {
            log.push_back(name + "=" + payload);
          }
        },
        max_items);
  }
};

TEST(MainLoopQueue, TasksAndEventsKeepPostingOrderAndEventsBetweenTasksFormOneBatch) {
  Loop loop;
  loop.queue.post_event("a", "1");
  loop.queue.post_event("b", "2");
  EXPECT_EQ(loop.frame_wakes, 1);  // events alone wait for a frame
  EXPECT_EQ(loop.wakes, 0);
  loop.queue.post_task([&] { loop.log.push_back("task"); });
  loop.queue.post_event("c", "3");
  EXPECT_EQ(loop.wakes, 1);  // an answer asks for a turn at once, and takes the events ahead with it
  EXPECT_EQ(loop.frame_wakes, 1);

  EXPECT_FALSE(loop.turn());
  EXPECT_EQ(loop.log, (std::vector<std::string>{"a=1", "b=2", "task", "c=3"}));
  EXPECT_EQ(loop.batch_sizes, (std::vector<std::size_t>{2, 1}));

  // Emptied: the next post wakes again, by its own kind.
  loop.queue.post_event("d", "4");
  loop.queue.post_event("e", "5");
  EXPECT_EQ(loop.frame_wakes, 2);
  loop.queue.post_task([] {});
  EXPECT_EQ(loop.wakes, 2);
  loop.queue.post_task([] {});
  EXPECT_EQ(loop.wakes, 2);
}

TEST(MainLoopQueue, AFrameTurnTakesALargeBurstInBatchesBoundedByCountAndBytes) {
  Loop loop;
  std::string const payload(200, 'x');
  std::size_t const total = MainLoopQueue::kMaxBatchPayloadBytes / payload.size() * 3;
  ASSERT_LT(total, MainLoopQueue::kMaxItemsPerFrame);
  for (std::size_t i = 0; i < total; ++i) {
    loop.queue.post_event("e", payload);
  }
  EXPECT_FALSE(loop.turn(MainLoopQueue::kMaxItemsPerFrame));
  EXPECT_EQ(loop.log.size(), total);
  EXPECT_GE(loop.batch_sizes.size(), 3u);
  EXPECT_LE(loop.batch_sizes.size(), 4u);
  for (std::size_t size : loop.batch_sizes) {
    EXPECT_LE(size * (payload.size() + 1), MainLoopQueue::kMaxBatchPayloadBytes + payload.size() + 1);
  }
}

TEST(MainLoopQueue, ABurstIsBatchedAndAFloodTakesSeveralTurns) {
  Loop loop;
  std::size_t const total = MainLoopQueue::kMaxItemsPerTurn + 10;
  for (std::size_t i = 0; i < total; ++i) {
    loop.queue.post_event("e", std::to_string(i));
  }
  EXPECT_TRUE(loop.turn());  // more remains: the loop calls again without a new wake-up
  loop.queue.post_event("late", "x");
  loop.queue.post_task([] {});
  EXPECT_EQ(loop.frame_wakes, 1);
  EXPECT_EQ(loop.wakes, 1);
  EXPECT_FALSE(loop.turn());
  ASSERT_EQ(loop.log.size(), total + 1);
  EXPECT_EQ(loop.log.front(), "e=0");
  EXPECT_EQ(loop.log[total - 1], "e=" + std::to_string(total - 1));
  EXPECT_EQ(loop.log.back(), "late=x");
  for (std::size_t size : loop.batch_sizes) {
    EXPECT_LE(size, MainLoopQueue::kMaxEventsPerBatch);
  }
  EXPECT_EQ(loop.batch_sizes.front(), MainLoopQueue::kMaxItemsPerTurn);
}

TEST(MainLoopQueue, ATaskThatPostsAgainIsRunOnALaterTurn) {
  Loop loop;
  loop.queue.post_task([&] {
    loop.log.push_back("first");
    loop.queue.post_task([&] { loop.log.push_back("second"); });
  });
  EXPECT_FALSE(loop.turn());
  EXPECT_EQ(loop.log, (std::vector<std::string>{"first"}));
  EXPECT_EQ(loop.wakes, 2);
  EXPECT_FALSE(loop.turn());
  EXPECT_EQ(loop.log, (std::vector<std::string>{"first", "second"}));
}

// An answer given on the main thread goes at once only when nothing queued or being worked off is ahead of it.
TEST(MainLoopQueue, RunOrPostRunsAtOnceOnlyWithNothingAhead) {
  Loop loop;
  loop.queue.run_or_post_task([&] { loop.log.push_back("at once"); });
  EXPECT_EQ(loop.log, (std::vector<std::string>{"at once"}));
  EXPECT_EQ(loop.wakes, 0);

  loop.queue.post_event("a", "1");
  loop.queue.run_or_post_task([&] { loop.log.push_back("behind the event"); });
  loop.queue.run_or_post_task([&] { loop.log.push_back("behind that"); });
  EXPECT_EQ(loop.log.size(), 1u);
  EXPECT_EQ(loop.wakes, 1);  // one turn at once for both
  EXPECT_FALSE(loop.turn());
  EXPECT_EQ(loop.log, (std::vector<std::string>{"at once", "a=1", "behind the event", "behind that"}));

  // Inside a turn the events still to be delivered are no longer queued, but they are ahead all the same.
  loop.queue.post_task([&] { loop.queue.run_or_post_task([&] { loop.log.push_back("from a task"); }); });
  loop.queue.post_event("b", "2");
  EXPECT_FALSE(loop.turn());
  EXPECT_EQ(loop.log.back(), "b=2");
  EXPECT_FALSE(loop.turn());
  EXPECT_EQ(loop.log.back(), "from a task");

  loop.queue.close();
  loop.queue.run_or_post_task([&] { loop.log.push_back("after close"); });
  EXPECT_EQ(loop.log.back(), "from a task");
}

TEST(MainLoopQueue, AfterCloseNothingRunsAndAWaitingCallerIsReleased) {
  Loop loop;
  loop.queue.post_task([&] { loop.log.push_back("queued before close"); });
  loop.queue.close();
  loop.queue.post_event("late", "1");
  EXPECT_FALSE(loop.turn());
  EXPECT_TRUE(loop.log.empty());
  EXPECT_TRUE(loop.queue.closed());

  // A thread waiting for main-thread work gets nothing instead of waiting for ever.
  std::optional<int> answer = 7;
  std::thread waiter([&] { answer = invoke_on_main<int>(loop.queue, false, [] { return 1; }); });
  waiter.join();
  EXPECT_EQ(answer, std::nullopt);
}

TEST(MainLoopQueue, InvokeOnMainRunsOnTheDrainingThreadAndAnswers) {
  Loop loop;
  std::thread::id ran_on;
  std::optional<int> answer;
  std::thread caller([&] {
    answer = invoke_on_main<int>(loop.queue, false, [&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
  });
  while (loop.wakes == 0) {
    std::this_thread::yield();
  }
  loop.turn();
  caller.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Already on the main thread: at once, without the queue.
  EXPECT_EQ(invoke_on_main<int>(loop.queue, true, [] { return 5; }), 5);
  EXPECT_EQ(loop.wakes, 1);
}

}  // namespace
}  // namespace orv
