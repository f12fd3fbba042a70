#include "host/headless_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/panic.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point headless_test_deadline() { return std::chrono::steady_clock::now() + 10s; }

TEST(HeadlessAppMainThread, PostedWorkRunsInOrderOnTheMarkedMainThreadNeverOnTheCaller) {
  HeadlessApp app;
  std::thread::id const caller = std::this_thread::get_id();
  EXPECT_FALSE(on_marked_main_thread());

  std::vector<int> order;  // touched only on the main thread until the work is finished
  std::atomic<int> elsewhere{0};
  for (int i = 0; i < 50; ++i) {
    app.run_on_main_thread([&, i] {
      order.push_back(i);
      if (!on_marked_main_thread() || std::this_thread::get_id() == caller) ++elsewhere;
    });
  }
  ASSERT_TRUE(app.finish_main_thread_work(headless_test_deadline()));
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(HeadlessAppMainThread, WaitedWorkAnswersItsValueOrItsExceptionAndMayNest) {
  HeadlessApp app;
  EXPECT_EQ(app.on_main_thread([] { return on_marked_main_thread(); }), true);
  EXPECT_THROW(app.on_main_thread([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  // Already on the main thread: runs at once instead of waiting for itself.
  EXPECT_EQ(app.on_main_thread([&] { return app.on_main_thread([] { return 7; }); }), 7);

  // Waited work comes after the work posted before it.
  bool posted_ran = false;
  app.run_on_main_thread([&] {
    std::this_thread::sleep_for(20ms);
    posted_ran = true;
  });
  EXPECT_TRUE(app.on_main_thread([&] { return posted_ran; }));
}

TEST(HeadlessAppMainThread, DestroyingTheAppWaitsForItsPostedWork) {
  auto app = std::make_unique<HeadlessApp>();
  std::atomic<bool> ran{false};
  app->run_on_main_thread([&ran, &app = *app] {
    std::this_thread::sleep_for(50ms);
    app.emit("late", Json(nullptr));  // the app is still alive here
    ran = true;
  });
  app.reset();
  EXPECT_TRUE(ran.load());
}

TEST(HeadlessAppMainThread, WorkThatThrowsIsReportedAndLaterWorkStillRuns) {
  HeadlessApp app;
  PanicHook const previous = take_panic_hook();
  std::vector<std::string> reported;  // set on the main thread, read after the work is finished
  set_panic_hook([&](PanicInfo const& info) { reported.push_back(info.message.value_or("")); });
  app.run_on_main_thread([] { throw std::runtime_error("bad work"); });
  bool later = false;
  app.run_on_main_thread([&] { later = true; });
  bool const finished = app.finish_main_thread_work(headless_test_deadline());
  set_panic_hook(previous);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(later);
  EXPECT_EQ(reported, std::vector<std::string>{"bad work"});
}

#ifndef NDEBUG
TEST(HeadlessAppMainThread, AMainThreadCheckOnTheCallerFailsOnceAnAppExists) {
  HeadlessApp app;
  EXPECT_THROW(assert_on_main_thread(), PanicError);
  app.on_main_thread([] { assert_on_main_thread(); });
}
#endif

}  // namespace
}  // namespace orv
