// actBatch on the simulated desktop: checks before anything runs, the steps as one transaction, one root
// delta, and the physical-input lock held across the whole batch.
#include "act.h"
#include "act_world.h"
#include "helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace pf {
namespace {

using namespace act_testing;

// Runs batches of act steps through run_act_batch, and once through dispatch_helper_request,
// against a simulated ActWorld that records element calls and raw input. Steps start as
// element_act or point_act requests; batch_step gives each one the same pid and strips
// deferRootDelta, and batch_of wraps them in the actions array. The tests then compare the
// result's outcome, steps and stoppedAt with what the world recorded. The last test adds a second
// thread, so its order of events matters: the batch must hold the input lock before that thread
// starts.
Json batch_step(Json action) {
  action["pid"] = kActPid;
  action.erase("deferRootDelta");
  return action;
}

// Starting from Json::array() keeps an empty step list an array, so it would be judged by its
// length and not as missing actions.
Json batch_of(std::vector<Json> const& steps) {
  Json actions = Json::array();
  for (Json const& step : steps) {
    actions.push_back(batch_step(step));
  }
  return Json{{"actions", actions}};
}

// Each variant breaks one rule of a valid press. The error must come before any step runs, even
// when only the third step is malformed.
TEST(ActBatch, RefusesAMalformedBatchBeforeTouchingTheDesktop) {
  Json const press = batch_step(element_act("@e1", "press", "foreground"));
  Json other_pid = press;
  other_pid["pid"] = 99;
  // Position decides the message: a first step without pid gives "require pid", while a later one
  // without it merely fails to match the first step's pid.
  Json no_pid = press;
  no_pid.erase("pid");
  Json other_look = press;
  other_look["lookId"] = "look_2";
  Json no_action = press;
  no_action.erase("action");
  // The table covers both ends of the length rule: 0 and 21 steps are refused, and a bare object
  // in place of the array counts as no actions.
  struct Case {
    Json args;
    std::string error;
  } const cases[] = {
      {Json::object(), "actBatch requires actions"},
      {Json{{"actions", press}}, "actBatch requires actions"},
      {Json{{"actions", Json::array()}}, "actBatch requires 1...20 actions"},
      {Json{{"actions", Json(std::vector<Json>(21, press))}}, "actBatch requires 1...20 actions"},
      {Json{{"actions", {no_pid, press}}}, "actBatch actions require pid"},
      {Json{{"actions", {press, other_pid}}}, "actBatch actions must target one pid"},
      {Json{{"actions", {press, no_pid}}}, "actBatch actions must target one pid"},
      {Json{{"actions", {press, other_look}}}, "actBatch actions must belong to one look"},
      {Json{{"actions", {press, press, no_action}}}, "act requires action"},
  };
  for (auto const& c : cases) {
    // A fresh world for each case keeps the session and input counts at zero, so a leftover from
    // one case cannot hide in the next.
    ActWorld world;
    auto const result = run_act_batch(world.context, c.args);
    EXPECT_EQ(error_text(result), "invalid_request: " + c.error) << c.args;
    EXPECT_EQ(world.desktop.element_sessions(), 0) << c.args;
    EXPECT_TRUE(world.desktop.input_calls().empty()) << c.args;
  }

  ActWorld world;
  Json gone = press;
  // This batch is well formed, so it passes the shape checks and fails on the look lookup instead.
  // The message differs from the one a single act gives, which names the id.
  gone["lookId"] = "look_9";
  EXPECT_EQ(error_text(run_act_batch(world.context, Json{{"actions", {gone}}})), "stale_look: Owning look is no longer available");
}

TEST(ActBatch, TwentyStepsRunAsOneTransactionWithOneDelta) {
  ActWorld world;
  // Twenty is the largest length accepted; the malformed table shows 21 refused.
  std::vector<Json> steps(20, element_act("@e1", "press", "default"));
  steps[0]["deferRootDelta"] = false;  // deferred all the same
  auto const result = run_act_batch(world.context, batch_of(steps));
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ((*result)["outcome"], "worked");
  // Comparing the whole object also rejects extra keys: grounding and delivery belong to the
  // steps, not to the transaction.
  EXPECT_EQ((*result)["performed"], (Json{{"transaction", true}, {"actionCount", 20}, {"deltaSource", "snapshot"}}));
  EXPECT_FALSE(result->contains("stoppedAt"));
  ASSERT_EQ((*result)["steps"].size(), 20U);
  for (Json const& step : (*result)["steps"]) {
    // Exact equality again, so a step that carried its own deltaSource would fail here.
    EXPECT_EQ(step, (Json{{"outcome", "worked"}, {"performed", {{"grounding", "description"}, {"delivery", "ax"}}}}));
  }
  EXPECT_EQ(world.element_calls().size(), 20U);
}

TEST(ActBatch, StopsAtTheFirstFailureOrDidnt) {
  // A failing first step: still a success response, with the failure as its step.
  ActWorld world;
  // Going through the dispatcher shows what run_act_batch alone cannot: the response stays ok
  // although the step failed.
  Request request{kProtocolVersion, "r1", "actBatch",
                  batch_of({element_act("@e99", "press", "default"), element_act("@e1", "press", "default")})};
  HelperResponse const response = dispatch_helper_request(world.context, request);
  ASSERT_TRUE(response.ok);
  EXPECT_EQ(response.result["outcome"], "didnt");
  // stoppedAt is a zero-based index, while actionCount includes the failing step: stopping at
  // index 0 of two steps gives a count of 1.
  EXPECT_EQ(response.result["stoppedAt"], 0);
  EXPECT_EQ(response.result["performed"]["actionCount"], 1);
  EXPECT_EQ(response.result["steps"],
            Json::array({{{"outcome", "didnt"}, {"error", {{"code", "stale_ref"}, {"message", "Element reference is stale"}}}}}));
  // The unknown ref fails before an element is touched, and the valid second press is not
  // attempted.
  EXPECT_TRUE(world.element_calls().empty());

  // A selection that does not stick stops the batch at its step; the third never runs.
  ActWorld second;
  auto const stopped = run_act_batch(second.context, batch_of({element_act("@e1", "press", "default"),
                                                              element_act("@e3", "press", "default"),
                                                              element_act("@e2", "press", "default")}));
  ASSERT_TRUE(stopped) << error_text(stopped);
  EXPECT_EQ((*stopped)["outcome"], "didnt");
  // Index 1 is the selection, so two steps are reported: the press that worked and the one that
  // did not.
  EXPECT_EQ((*stopped)["stoppedAt"], 1);
  EXPECT_EQ((*stopped)["steps"].size(), 2U);
  EXPECT_EQ(second.element_calls(), (std::vector<std::string>{"invoke 1", "select 3"}));

  // An unverified step makes the transaction unknown without stopping it.
  ActWorld third;
  auto const unknown = run_act_batch(third.context, batch_of({element_act("@e1", "press", "default"),
                                                             element_act("@e7", "scroll", "default", {{"scrollY", 1}}),
                                                             element_act("@e2", "press", "default")}));
  ASSERT_TRUE(unknown) << error_text(unknown);
  // The scroll cannot be verified, and one such step outweighs the presses around it that worked.
  EXPECT_EQ((*unknown)["outcome"], "unknown");
  EXPECT_FALSE(unknown->contains("stoppedAt"));
  EXPECT_EQ((*unknown)["performed"]["actionCount"], 3);
}

TEST(ActBatch, ReportsTheDeltaOfTheWholeBatch) {
  ActWorld world;
  auto opened = std::make_shared<bool>(false);
  // The window change is triggered by the first sleep on the simulated clock, so no real timing is
  // involved. The flag is shared and captured by value, so it lives as long as the callback does.
  world.desktop.sim_clock().on_sleep([&world, opened](milliseconds) {
    if (!std::exchange(*opened, true)) {
      world.desktop.set_windows({sim_window_from_json(Json{{"id", 5}, {"pid", kActPid}, {"title", "Save?"}, {"type", "dialog"}}),
                                 sim_window_from_json(Json{{"id", kActWindow}, {"pid", kActPid}, {"title", "App"}})});
    }
  });
  auto const result = run_act_batch(world.context, batch_of({element_act("@e1", "press", "default"),
                                                            element_act("@e2", "press", "default")}));
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ((*result)["performed"]["deltaSource"], "win-poll");
  // Only the dialog is reported; the app window was there before and is still listed.
  ASSERT_EQ((*result)["rootDelta"].size(), 1U);
  EXPECT_EQ((*result)["rootDelta"][0]["title"], "Save?");
  // The delta is measured once around the batch, so the steps must not name a source of their own.
  for (Json const& step : (*result)["steps"]) {
    EXPECT_FALSE(step["performed"].contains("deltaSource"));
  }
}

TEST(BatchNeedsPhysicalInput, PredictsTheRawInputRoad) {
  ActWorld world;
  // The prediction gets only the actions and the look's recorded elements, with no context, so it
  // cannot ask the live desktop.
  auto const needs = [&](Json action) { return batch_needs_physical_input(Json::array({batch_step(std::move(action))}), world.look.elementRefs); };
  EXPECT_TRUE(needs(point_act(1, 1, "press", "foreground")));
  // Without the foreground policy a point is refused at the gate, so there is no input to lock
  // for.
  EXPECT_FALSE(needs(point_act(1, 1, "press", "default")));
  EXPECT_FALSE(needs(element_act("@e1", "press", "foreground")));
  EXPECT_TRUE(needs(element_act("@e6", "press", "foreground")));     // no press pattern
  EXPECT_TRUE(needs(element_act("@e8", "click", "foreground")));     // browser-like
  EXPECT_TRUE(needs(element_act("@e8", "setText", "foreground")));
  EXPECT_FALSE(needs(element_act("@e4", "setText", "foreground")));
  EXPECT_TRUE(needs(element_act("@e6", "setText", "foreground")));
  EXPECT_FALSE(needs(element_act("@e7", "scroll", "foreground")));
  // The same action goes either way depending on the element: @e7 can scroll by itself, @e1 needs
  // the wheel.
  EXPECT_TRUE(needs(element_act("@e1", "scroll", "foreground")));
  EXPECT_TRUE(needs(element_act("@e1", "typeText", "foreground")));
  EXPECT_FALSE(needs(element_act("@e99", "typeText", "foreground")));  // fails as stale_ref without input
}

// Another worker's act waits for the whole batch: its input never lands between two of the batch's steps,
// not even while the batch is on a step that sends no input.
TEST(ActBatch, HoldsThePhysicalInputLockAcrossItsSteps) {
  ActWorld world;
  // Declared outside the callback so that it can be joined after the batch has returned.
  std::thread other;
  std::atomic<bool> other_done = false;
  auto started = std::make_shared<bool>(false);
  // The second step opens an element session: the other worker starts its act then and gets the time to
  // finish it, were it let in.
  world.desktop.on_element_session([&, started] {
    // Later sessions must not start a second worker: assigning to a std::thread that is still
    // joinable ends the process.
    if (std::exchange(*started, true)) {
      return;
    }
    other = std::thread([&] {
      auto const moved = run_act(world.context, point_act(790, 590, "moveMouse", "foreground", {{"preserveFocus", true}}));
      EXPECT_TRUE(moved) << error_text(moved);
      other_done = true;
    });
    // This wait uses real time and must be bounded. The other worker is expected to block until
    // the batch ends, so waiting for it without a limit would deadlock.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!other_done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto const result = run_act_batch(world.context, batch_of({point_act(0, 0, "moveMouse", "foreground"),
                                                            element_act("@e1", "press", "default"),
                                                            point_act(200, 200, "click", "foreground")}));
  // Joined before any ASSERT can return early, since destroying a joinable thread ends the
  // process.
  other.join();
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ((*result)["outcome"], "unknown");
  ASSERT_TRUE(other_done);
  auto const calls = world.desktop.input_calls();
  // One call for the first move, two for the click and one for the other worker. Picture points
  // are halved on screen, so 200 becomes 100 and 790 becomes 395; a broken lock would put 395 at
  // index 1.
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[0].cursor, (std::pair{0, 0}));
  EXPECT_EQ(calls[1].cursor, (std::pair{100, 100}));
  EXPECT_EQ(calls[3].cursor, (std::pair{395, 295}));  // the other worker's, after the batch
}

}  // namespace
}  // namespace pf
