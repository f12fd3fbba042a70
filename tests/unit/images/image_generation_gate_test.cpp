/*
 * Exercises how image generation is limited: one flight per chat thread, and one turn at a time
 * across threads. A call begins a flight under its thread id and waits for a turn; the owner then
 * completes, publishes and finishes the flight, while a repeated call with the same id joins it
 * and waits for the published outcome. A cancel can arrive while a flight waits, runs or has
 * completed, and the tests fix such orders by polling the queue length. The flight map and the
 * permit queue in ImageGenerationState are what the threads share.
 */
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat_cancellations.h"
#include "host/headless_app.h"
#include "chat/chat_commands.h"
#include "images/image_commands.h"
#include "images/image_generation_state.h"
#include "support/files.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until `condition` holds; false after 10 s.
bool eventually(std::function<bool()> const& condition) {
  auto const deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    // The condition is tested before the deadline, so it is tried at least once however slow the
    // machine is.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::shared_ptr<ImageFlight> flight(std::string call_id, std::optional<fs::path> path = std::nullopt) {
  return std::make_shared<ImageFlight>(std::move(call_id), std::move(path));
}

std::string text_of(ImageFlightOutcome const& outcome) { return outcome ? outcome->path : outcome.error(); }

TEST(ImageGenerationGate, OwnerJoinedAndRefusedCalls) {
  ImageGenerationState state;
  auto owner = begin_image_flight(state, "t1", flight("call-1"));
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->owner);

  auto joined = begin_image_flight(state, "t1", flight("call-1"));
  ASSERT_TRUE(joined);
  EXPECT_FALSE(joined->owner);
  EXPECT_EQ(joined->flight, owner->flight);
  // The lambda holds its own shared_ptr, so the flight stays alive for the waiting thread whatever
  // happens to joined.
  auto result = std::async(std::launch::async, [f = joined->flight] { return wait_image_flight_result(*f); });

  // Call ids are compared exactly: another case or a leading space makes another call, which is
  // refused while t1 has a flight instead of joining it.
  for (auto const* other : {"call-2", "Call-1", " call-1"}) {
    EXPECT_EQ(begin_image_flight(state, "t1", flight(other)).error(), "当前任务已有图片正在生成，请稍候") << other;
  }
  // The limit is per thread id, so t2 gets its own flight although t1 is still busy.
  EXPECT_TRUE(begin_image_flight(state, "t2", flight("call-2"))->owner);

  GeneratedImage const image{"data:image/png;base64,AAAA", "/images/a.png", "1024x1024", "high"};
  publish_image_flight_result(*owner->flight, image);
  EXPECT_EQ(result.get(), ImageFlightOutcome(image));
  // A late joiner still gets a copy of the published outcome.
  EXPECT_EQ(wait_image_flight_result(*owner->flight), ImageFlightOutcome(image));
}

TEST(ImageGenerationGate, WaitersAreServedInArrivalOrder) {
  ImageGenerationState state;
  auto holder = flight("holder");
  auto held = acquire_image_turn(state, *holder);
  ASSERT_TRUE(held);

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  std::vector<std::shared_ptr<ImageFlight>> flights;
  for (int i = 0; i < 3; ++i) {
    flights.push_back(flight("c" + std::to_string(i)));
    waiters.emplace_back([&, f = flights.back(), i] {
      auto turn = acquire_image_turn(state, *f);
      ASSERT_TRUE(turn);
      // The push happens while the turn is held; the turn is given back when the lambda ends,
      // which lets the next waiter run.
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // Starting the next thread before this one is queued would leave the arrival order to the
    // scheduler. Waiting for a count of i + 1 fixes it as 0, 1, 2.
    ASSERT_TRUE(eventually([&] { return state.permits.waiting_count() == static_cast<std::size_t>(i + 1); }));
  }
  held->release();
  waiters.clear();  // joins
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ImageGenerationGate, CancelledWaiterLeavesTheQueueAndTheNextGetsTheTurn) {
  ImageGenerationState state;
  // The holder's flight is a temporary that is gone after this statement, yet the turn stays taken
  // until release().
  auto held = acquire_image_turn(state, *flight("holder"));
  ASSERT_TRUE(held);

  auto a = begin_image_flight(state, "ta", flight("a"))->flight;
  auto b = begin_image_flight(state, "tb", flight("b"))->flight;
  auto first = std::async(std::launch::async, [&] { return acquire_image_turn(state, *a).has_value(); });
  ASSERT_TRUE(eventually([&] { return state.permits.waiting_count() == 1; }));
  auto second = std::async(std::launch::async, [&] { return acquire_image_turn(state, *b).has_value(); });
  ASSERT_TRUE(eventually([&] { return state.permits.waiting_count() == 2; }));

  EXPECT_EQ(cancel_image_flight(state, "ta"), Result<bool>(true));
  EXPECT_FALSE(first.get());
  // The cancelled waiter has left the queue, so the count drops from 2 to 1 while the holder still
  // has the turn.
  EXPECT_EQ(state.permits.waiting_count(), 1u);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // still behind the holder
  held->release();
  EXPECT_TRUE(second.get());
  // A stopped flight does not queue again.
  EXPECT_EQ(acquire_image_turn(state, *a).error(), "图片生成已停止");
}

TEST(ImageGenerationGate, CancelFreesTheThreadDeletesTheImageAndAnswersTheJoined) {
  testing::TempDir dir;
  fs::path const image = dir.write("img.png", "png");
  ImageGenerationState state;
  // This flight carries the image path, which is what lets the cancel below delete the file.
  auto old_flight = begin_image_flight(state, "t1", flight("call-1", image))->flight;
  auto joined = std::async(std::launch::async, [&] { return wait_image_flight_result(*old_flight); });

  // The command trims the thread id before the lookup, so the padded form still hits t1.
  EXPECT_EQ(cancel_image_generation(state, "  t1\n"), Result<Json>(Json(nullptr)));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(old_flight->cancelled);
  // With the flight gone the command still answers null; cancel_image_flight is the one that tells
  // the difference, with false.
  EXPECT_EQ(cancel_image_generation(state, "t1"), Result<Json>(Json(nullptr)));
  EXPECT_EQ(cancel_image_flight(state, "t1"), Result<bool>(false));

  // The thread is free at once; the stopped owner's finish leaves the newer flight in place.
  auto newer = begin_image_flight(state, "t1", flight("call-2"));
  ASSERT_TRUE(newer && newer->owner);
  EXPECT_EQ(ensure_image_flight_active(*old_flight, image).error(), "图片生成已停止");
  publish_image_flight_result(*old_flight, fail(std::string(kImageGenerationStoppedText)));
  // finish_image_flight is given the flight as well as the thread id, so the stopped call-1 cannot
  // remove call-2, which now stands under t1.
  finish_image_flight(state, "t1", old_flight);
  EXPECT_EQ(text_of(joined.get()), "图片生成已停止");
  EXPECT_EQ(begin_image_flight(state, "t1", flight("call-2"))->flight, newer->flight);
}

TEST(ImageGenerationGate, StopAfterCompletionKeepsTheImage) {
  testing::TempDir dir;
  fs::path const image = dir.write("img.png", "png");
  ImageGenerationState state;
  auto f = begin_image_flight(state, "t1", flight("call-1", image))->flight;
  ASSERT_TRUE(ensure_image_flight_active(*f, image));
  // Completion is the dividing point: after it a cancel still finds the flight and returns true,
  // but leaves the file in place.
  ASSERT_TRUE(complete_image_flight(state, *f));
  EXPECT_EQ(cancel_image_flight(state, "t1"), Result<bool>(true));
  EXPECT_TRUE(fs::exists(image));

  // A stop before completion wins: the owner must not report the image it deletes.
  auto g = begin_image_flight(state, "t1", flight("call-2", image))->flight;
  ASSERT_TRUE(cancel_image_flight(state, "t1"));
  EXPECT_EQ(complete_image_flight(state, *g).error(), "图片生成已停止");
  EXPECT_FALSE(fs::exists(image));
}

TEST(ImageGenerationGate, PoisonedFlightsLock) {
  ImageGenerationState state;
  auto f = begin_image_flight(state, "t1", flight("call-1"))->flight;
  state.flights.poison_for_testing();
  EXPECT_EQ(begin_image_flight(state, "t2", flight("call-2")).error(), "图片生成状态不可用");
  EXPECT_EQ(cancel_image_generation(state, "t1").error(), "图片生成状态不可用");
  // Begin and cancel report the poisoned lock as an error, while finish leaves the map as it was,
  // so t1 is still counted below.
  finish_image_flight(state, "t1", f);
  EXPECT_EQ(state.flights.lock_ignoring_poison()->count("t1"), 1u);
}

TEST(ImageGenerationGate, ChatCancelStopsAWaitingFlight) {
  auto shared = std::make_shared<ImageGenerationState>();
  auto& state = *shared;
  auto held = acquire_image_turn(state, *flight("holder"));
  auto f = begin_image_flight(state, "thread-9", flight("call"))->flight;
  auto waiting = std::async(std::launch::async, [&] { return acquire_image_turn(state, *f); });
  ASSERT_TRUE(eventually([&] { return state.permits.waiting_count() == 1; }));

  ChatCancellations registry;
  ImageGenerationFlights images(shared);
  // The registry holds no chat run, so this true comes from the image flight; the second call
  // finds nothing left and answers false.
  EXPECT_EQ(chat_cancel("thread-9", registry, images), Result<Json>(Json(true)));
  EXPECT_EQ(waiting.get().error(), "图片生成已停止");
  EXPECT_EQ(chat_cancel("thread-9", registry, images), Result<Json>(Json(false)));

  // The command finds the canceller over the program's state among the managed states.
  testing::TempDir dir;
  HeadlessApp app(HeadlessApp::Paths{.app_data_dir = dir.path(), .app_log_dir = dir.path(), .resource_dir = dir.path()});
  // The app manages the same shared state, so a flight begun directly on state is visible to the
  // canceller fetched from the app.
  app.state().manage(shared);
  manage_image_flight_canceller(app);
  ASSERT_TRUE(begin_image_flight(state, "thread-10", flight("call")).has_value());
  EXPECT_EQ(app.state().try_get<ImageFlightCanceller>()->cancel_image_flight("thread-10"), Result<bool>(true));
}

}  // namespace
}  // namespace orv
