// act on the simulated desktop: the request parser, the two roads, the policy gate, the occlusion preflight
// and the physical-input lock.
#include "act.h"
#include "act_element.h"
#include "act_world.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pf {
namespace {

using namespace act_testing;

// Checks how a single act request is parsed, routed and reported, then the lock that guards raw
// input. Most tests build a request with element_act or point_act, pass it to run_act on a fresh
// ActWorld, and compare the returned JSON with the element calls, input calls and sessions the
// world recorded. The refs stand for different abilities: @e1 can be invoked, @e2 toggled, @e3
// refuses selection, @e4 keeps a written value, @e5 drops it, @e6 has no press or value pattern,
// @e7 scrolls, and @e8 is browser-like. Requests from those helpers defer the root delta unless a
// test overrides it.
TEST(ParseActRequest, ReadsEachArgumentByItsRules) {
  struct Case {
    Json args;
    std::string error;  // empty: parses
  };
  Json const ok_target = {{"ref", "@e1"}};
  // The checks run in the order lookId, action, target, so the empty object, which lacks all
  // three, reports lookId. A missing target and a null one differ: null counts as present but
  // unusable. Arguments that are not an object get an ordinary refusal too.
  Case const refused[] = {
      {Json::object(), "act requires lookId"},
      {Json{{"lookId", ""}, {"action", "press"}, {"target", ok_target}}, "act requires lookId"},
      {Json{{"lookId", 3}, {"action", "press"}, {"target", ok_target}}, "act requires lookId"},
      {Json{{"lookId", "l"}, {"target", ok_target}}, "act requires action"},
      {Json{{"lookId", "l"}, {"action", ""}, {"target", ok_target}}, "act requires action"},
      {Json{{"lookId", "l"}, {"action", "press"}}, "act requires target"},
      {Json{{"lookId", "l"}, {"action", "press"}, {"target", {{"x", 1}}}}, "act target must include ref or x/y"},
      {Json{{"lookId", "l"}, {"action", "press"}, {"target", {{"x", 1}, {"y", "2"}}}}, "act target must include ref or x/y"},
      {Json{{"lookId", "l"}, {"action", "press"}, {"target", "@e1"}}, "act target must include ref or x/y"},
      {Json{{"lookId", "l"}, {"action", "press"}, {"target", nullptr}}, "act target must include ref or x/y"},
      {Json::array(), "act requires lookId"},
  };
  for (auto const& c : refused) {
    auto const parsed = parse_act_request(c.args);
    ASSERT_FALSE(parsed) << c.args;
    EXPECT_EQ(parsed.error(), (HelperError{c.error, HelperErrorCode::invalid_request})) << c.args;
  }

  // This target has both forms, an empty ref and a full x/y pair, to show that the ref wins.
  Json base = {{"lookId", "look_1"}, {"action", "press"}, {"target", {{"ref", ""}, {"x", 1}, {"y", 2}}}};
  auto parsed = parse_act_request(base);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target.ref, "");  // an empty ref text is still an element target
  EXPECT_EQ(parsed->policy, "default");
  EXPECT_EQ(parsed->params, Json::object());
  EXPECT_FALSE(parsed->pid);

  // A ref that is not text is ignored, so the same target now resolves to its coordinates.
  // Fractions and negative values pass the parser unchanged; limiting them to the window happens
  // later.
  base["target"] = {{"ref", 7}, {"x", 1.5}, {"y", -2}};
  base["params"] = Json::array({1});
  parsed = parse_act_request(base);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->target.ref);
  EXPECT_EQ(parsed->target.x, 1.5);
  EXPECT_EQ(parsed->target.y, -2);
  EXPECT_EQ(parsed->params, Json::array({1}));  // kept as given

  // Each row overrides one key of the valid base. A policy of the wrong type falls back to
  // "default", but an empty text is kept as it is. A negative or fractional pid reads as absent
  // rather than as an error, and the largest 64-bit value must survive without rounding.
  struct Field {
    char const* key;
    Json value;
    std::string policy;
    std::optional<std::uint64_t> pid;
  } const fields[] = {
      {"policy", 5, "default", std::nullopt},
      {"policy", "", "", std::nullopt},
      {"policy", "ax_only", "ax_only", std::nullopt},
      {"pid", -3, "default", std::nullopt},
      {"pid", 12.5, "default", std::nullopt},
      {"pid", 18446744073709551615ULL, "default", 18446744073709551615ULL},
  };
  for (auto const& f : fields) {
    Json args = base;
    args[f.key] = f.value;
    auto const read = parse_act_request(args);
    ASSERT_TRUE(read) << args;
    EXPECT_EQ(read->policy, f.policy) << args;
    EXPECT_EQ(read->pid, f.pid) << args;
  }
}

// Who answers what, per policy, target and action. A browser-like element under anything but ax_only goes
// to raw input for press and setText, and there the policy gate refuses it before any element is touched.
TEST(ActPolicy, EachPolicyTargetAndActionTakesItsRoad) {
  // The accessibility road, the raw input road, or an error.
  enum class Road { ax, hid, refused };
  struct Case {
    std::string policy;
    std::string target;  // an element ref, or "point"
    std::string action;
    Road road;
    std::string expected;  // the outcome, or the error code when refused
    // Kept apart from the road because a refusal can come late: "wiggle" on the button under
    // "foreground" passes the gate and opens a session before it proves unsupported, while the
    // other policies stop it earlier.
    bool element_sessions;  // whether any accessibility session was opened
    bool input_sent;
  };
  std::string const web = "@e8";
  std::string const button = "@e1";
  std::string const list = "@e7";
  std::string const field = "@e4";
  // The gate is asked before the action name is judged, so an unknown action is unsupported only
  // under "foreground"; elsewhere it reports the policy's own error. "ax_only" gives
  // coordinate_blocked, and other values, the empty one included, give foreground_required.
  std::vector<Case> const cases = {
      // Ordinary elements: the accessibility road under every policy; raw-only actions gated.
      {"foreground", button, "press", Road::ax, "worked", true, false},
      {"ax_only", button, "press", Road::ax, "worked", true, false},
      {"default", button, "click", Road::ax, "worked", true, false},
      {"foreground", list, "scroll", Road::ax, "unknown", true, false},
      {"default", list, "scroll", Road::ax, "unknown", true, false},
      {"ax_only", field, "setText", Road::ax, "worked", true, false},
      {"default", field, "setText", Road::ax, "worked", true, false},
      {"foreground", button, "typeText", Road::hid, "unknown", true, true},
      {"ax_only", button, "typeText", Road::refused, "coordinate_blocked", false, false},
      {"default", button, "typeText", Road::refused, "foreground_required", false, false},
      {"foreground", button, "wiggle", Road::refused, "unsupported_command", true, false},
      {"ax_only", button, "wiggle", Road::refused, "coordinate_blocked", false, false},
      {"default", button, "wiggle", Road::refused, "foreground_required", false, false},
      // A browser-like element.
      {"foreground", web, "press", Road::hid, "unknown", true, true},
      {"ax_only", web, "press", Road::ax, "worked", true, false},
      {"default", web, "click", Road::refused, "foreground_required", false, false},
      {"", web, "press", Road::refused, "foreground_required", false, false},
      {"foreground", web, "setText", Road::hid, "unknown", true, true},
      {"ax_only", web, "setText", Road::ax, "worked", true, false},
      {"default", web, "setText", Road::refused, "foreground_required", false, false},
      {"default", web, "scroll", Road::ax, "unknown", true, false},
      {"foreground", web, "typeText", Road::hid, "unknown", true, true},
      {"default", web, "typeText", Road::refused, "foreground_required", false, false},
      {"ax_only", web, "wiggle", Road::refused, "coordinate_blocked", false, false},
      // Points: raw input only.
      {"foreground", "point", "press", Road::hid, "unknown", false, true},
      {"foreground", "point", "typeText", Road::hid, "unknown", false, true},
      {"ax_only", "point", "press", Road::refused, "coordinate_blocked", false, false},
      {"default", "point", "scroll", Road::refused, "foreground_required", false, false},
      {"default", "point", "setText", Road::refused, "foreground_required", false, false},
      {"foreground", "point", "wiggle", Road::refused, "unsupported_command", false, false},
      {"default", "point", "wiggle", Road::refused, "foreground_required", false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.target + " " + c.action);
    ActWorld world;
    // One set of parameters serves every row, so typing has its text and scrolling its amount.
    Json const params = {{"text", "typed"}, {"scrollY", -3}};
    Json const args = c.target == "point" ? point_act(100, 100, c.action, c.policy, params) : element_act(c.target, c.action, c.policy, params);
    auto const result = run_act(world.context, args);
    if (c.road == Road::refused) {
      ASSERT_FALSE(result) << result->dump();
      EXPECT_EQ(error_code_name(result.error().code), c.expected);
      // The two policy errors share one message and differ only in code; an unsupported action has
      // a message of its own, which is not checked here.
      if (c.expected != "unsupported_command") {
        EXPECT_EQ(result.error().message, "Background policy blocks global Windows coordinate/raw input grounding");
      }
    } else {
      ASSERT_TRUE(result) << error_text(result);
      EXPECT_EQ((*result)["outcome"], c.expected);
      EXPECT_EQ((*result)["performed"]["delivery"], c.road == Road::ax ? "ax" : "hid");
      EXPECT_EQ((*result)["performed"]["grounding"], c.road == Road::ax ? "description" : "coordinates");
      EXPECT_FALSE((*result)["performed"].contains("deltaSource"));  // deferred
    }
    // Only whether a session was opened is compared, since the number depends on how many lookups
    // and hit tests the road makes.
    EXPECT_EQ(world.desktop.element_sessions() > 0, c.element_sessions);
    EXPECT_EQ(!world.desktop.input_calls().empty(), c.input_sent);
  }
}

TEST(ActElement, PressReportsWhatThePatternDid) {
  ActWorld world;
  auto const toggled = run_act(world.context, element_act("@e2", "press", "default"));
  ASSERT_TRUE(toggled) << error_text(toggled);
  // Whole-object equality pins the evidence key as well: a toggle reports the state it ended in.
  EXPECT_EQ(*toggled, (Json{{"outcome", "worked"},
                            {"performed", {{"grounding", "description"}, {"delivery", "ax"}}},
                            {"evidence", {{"toggleState", true}}}}));

  // A selection that does not stick is carried out but not effective: "didnt", not an error.
  auto const selected = run_act(world.context, element_act("@e3", "click", "default"));
  ASSERT_TRUE(selected) << error_text(selected);
  EXPECT_EQ((*selected)["outcome"], "didnt");
  EXPECT_EQ((*selected)["evidence"], (Json{{"selected", false}}));

  // Without any pattern the press falls back to raw input at the element's centre.
  auto const plain = run_act(world.context, element_act("@e6", "press", "foreground"));
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ((*plain)["performed"]["delivery"], "hid");
  // The expected calls are built from the element's cell, so this checks the position as well as
  // the fact that raw input was sent.
  EXPECT_EQ(world.desktop.input_calls(), ActWorld::click_at_cell(kPlain));
  // Only the toggle and the selection appear: the raw press on @e6 made no element call.
  EXPECT_EQ(world.element_calls(), (std::vector<std::string>{"toggle 2", "select 3"}));

  // The same fallback is closed under "ax_only": with no pattern to use and raw input barred, the
  // press is an error and not a "didnt".
  EXPECT_EQ(error_text(run_act(world.context, element_act("@e6", "press", "ax_only"))),
            "coordinate_blocked: Background policy blocks global Windows coordinate/raw input grounding");
  EXPECT_EQ(error_text(run_act(world.context, element_act("@e99", "press", "foreground"))), "stale_ref: Element reference is stale");
}

TEST(ActElement, ScrollStepsOnceAndIsUnverified) {
  ActWorld world;
  // scrollX is text and not a number, so it counts as no amount. Only the sign of scrollY matters:
  // -3 gives one step back, not three.
  auto const scrolled = run_act(world.context, element_act("@e7", "scroll", "default", {{"scrollY", -3}, {"scrollX", "2"}}));
  ASSERT_TRUE(scrolled) << error_text(scrolled);
  // Nothing is read back after a scroll, so success cannot be claimed and no evidence is attached.
  EXPECT_EQ((*scrolled)["outcome"], "unknown");
  EXPECT_FALSE(scrolled->contains("evidence"));
  EXPECT_EQ(world.element_calls(), (std::vector<std::string>{"scroll 7 2 1"}));  // no horizontal amount, one step back
}

TEST(ActElement, SetTextChecksTheValueReadBack) {
  struct Case {
    std::string ref, policy;
    std::string expected;  // outcome, or "code: message"
    // Null marks a row that expects an error; then the expected text is the full "code: message".
    Json evidence;
  };
  // @e5 accepts the write but still reads "old". Under "foreground" that is an honest "didnt" with
  // the old value as evidence, while the background policies turn it into foreground_required so
  // the caller can tell that another policy is needed. @e6 has nothing to write to, so it fails at
  // the gate.
  Case const cases[] = {
      {"@e4", "default", "worked", {{"value", "typed"}}},
      {"@e4", "foreground", "worked", {{"value", "typed"}}},
      {"@e5", "foreground", "didnt", {{"value", "old"}}},
      {"@e5", "default", "foreground_required: The background UIA value write was accepted but did not take effect", nullptr},
      {"@e5", "ax_only", "foreground_required: The background UIA value write was accepted but did not take effect", nullptr},
      {"@e6", "default", "foreground_required: Background policy blocks global Windows coordinate/raw input grounding", nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.ref + " " + c.policy);
    ActWorld world;
    auto const result = run_act(world.context, element_act(c.ref, "setText", c.policy, {{"text", "typed"}}));
    if (c.evidence.is_null()) {
      EXPECT_EQ(error_text(result), c.expected);
    } else {
      ASSERT_TRUE(result) << error_text(result);
      EXPECT_EQ((*result)["outcome"], c.expected);
      EXPECT_EQ((*result)["evidence"], c.evidence);
    }
    EXPECT_TRUE(world.desktop.input_calls().empty());  // no raw retry after a write that was read back
  }

  // A field without a value pattern under "foreground": focused, then clicked, selected and typed into.
  ActWorld world;
  auto const typed = run_act(world.context, element_act("@e6", "setText", "foreground", {{"text", "hi"}}));
  ASSERT_TRUE(typed) << error_text(typed);
  // Typing is raw input, so the outcome stays "unknown" although the evidence carries the text.
  EXPECT_EQ((*typed)["outcome"], "unknown");
  EXPECT_EQ((*typed)["evidence"], (Json{{"value", "hi"}}));
  EXPECT_EQ(world.element_calls(), (std::vector<std::string>{"focus 6"}));
  auto const calls = world.desktop.input_calls();
  // Guards the iterator arithmetic below. The total is left open because the calls that select the
  // old text are not pinned here.
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + 2), ActWorld::click_at_cell(kPlain));
  EXPECT_EQ(calls.back().events.size(), 4U);  // "hi" as Unicode key downs and ups
}

TEST(ActPreflight, ACoveredTargetIsTestedThreeTimesAndGetsNoInput) {
  ActWorld world;
  world.cover_everything();
  // typeText has no accessibility road, so even an ordinary button must pass the preflight here.
  auto const result = run_act(world.context, element_act("@e1", "typeText", "foreground", {{"text", "x"}}));
  EXPECT_EQ(error_text(result), "occluded_target: Target is occluded");
  EXPECT_TRUE(world.desktop.input_calls().empty());
  // Three tests need only two pauses between them; there is no sleep after the last one, since no
  // further attempt follows it.
  EXPECT_EQ(world.desktop.sim_clock().sleeps(), (std::vector<milliseconds>{milliseconds(20), milliseconds(20)}));
  EXPECT_EQ(world.desktop.element_sessions(), 4);  // the current bounds, then three hit tests
}

TEST(ActPreflight, UsesTheCurrentBoundsAndSendsUncheckedWhenTheHitTestFails) {
  // The element moved since the look: the click goes to where it is now.
  ActWorld moved;
  // Only the live tree changes; the look taken earlier still holds the old rectangle, so the two
  // disagree on purpose.
  moved.desktop.inspect_element_tree(kActWindow, [](SimElementSession& s) { s.elements()[kPlain].rect = ActWorld::cell(kCheck); });
  auto const clicked = run_act(moved.context, element_act("@e6", "press", "foreground"));
  ASSERT_TRUE(clicked) << error_text(clicked);
  EXPECT_EQ(moved.desktop.input_calls(), ActWorld::click_at_cell(kCheck));
  // No evidence means the hit test gave an answer; an undecided one would leave a preflight entry,
  // as in the next case.
  EXPECT_FALSE(clicked->contains("evidence"));

  // The element cannot be found again: the recorded centre still gets the input, marked as unchecked.
  ActWorld gone;
  // A new runtime id means the id recorded in the look matches nothing in the live tree, so
  // neither bounds nor hit test can be had.
  gone.desktop.inspect_element_tree(kActWindow, [](SimElementSession& s) { s.elements()[kPlain].runtime_id = Rid{kActPid, 600}; });
  auto const unchecked = run_act(gone.context, element_act("@e6", "moveMouse", "foreground"));
  ASSERT_TRUE(unchecked) << error_text(unchecked);
  EXPECT_EQ((*unchecked)["outcome"], "unknown");
  EXPECT_EQ((*unchecked)["evidence"], (Json{{"preflight", "unknown"}}));
  // A move is just the first half of a click, the cursor position without the button events.
  EXPECT_EQ(gone.desktop.input_calls(), std::vector<Call>{ActWorld::click_at_cell(kPlain)[0]});
  // An unanswerable test is not repeated; the pauses belong to a target found covered.
  EXPECT_TRUE(gone.desktop.sim_clock().sleeps().empty());
}

TEST(ActPoint, MapsThePictureToTheFrameAndClampsToItsEdge) {
  ActWorld world;
  // Another window starts in front, so the check on the foreground window below proves that the
  // act raised its own.
  world.desktop.set_foreground(kOtherWindow);
  // Image (200, 100) is screen (100, 50); x past the picture's width lands on the frame's right edge.
  ASSERT_TRUE(run_act(world.context, point_act(200, 100, "moveMouse", "foreground")));
  ASSERT_TRUE(run_act(world.context, point_act(5000, 100, "moveMouse", "foreground")));
  // The scale is one half: 200 becomes 100, and 5000 would become 2500 but is held at the edge,
  // 400. The empty event lists show that no button or key went along.
  EXPECT_EQ(world.desktop.input_calls(), (std::vector<Call>{Call{std::pair{100, 50}, {}}, Call{std::pair{400, 50}, {}}}));
  EXPECT_EQ(world.desktop.foreground_window(), kActWindow);

  // Under preserveFocus nothing is raised: the input goes to whatever is under the point.
  ActWorld kept;
  kept.desktop.set_foreground(kOtherWindow);
  auto const moved = run_act(kept.context, point_act(0, 0, "moveMouse", "foreground", {{"preserveFocus", true}}));
  ASSERT_TRUE(moved) << error_text(moved);
  EXPECT_EQ(kept.desktop.foreground_requests(), 0);
  EXPECT_EQ(kept.desktop.foreground_window(), kOtherWindow);
  // "true" as a text is not true.
  ASSERT_TRUE(run_act(kept.context, point_act(0, 0, "moveMouse", "foreground", {{"preserveFocus", "true"}})));
  // The count was still zero after the first move, so any request seen now comes from this one.
  EXPECT_GT(kept.desktop.foreground_requests(), 0);
}

TEST(ActPoint, DragKeepsTheUsablePointsOfItsPath) {
  ActWorld world;
  // The middle point has a text x and is dropped, which leaves a path of two points, start and
  // end.
  Json const three = {{"path", {{{"x", 0}, {"y", 0}}, {{"x", "10"}, {"y", 0}}, {{"x", 800}, {"y", 600}}}}};
  auto const dragged = run_act(world.context, point_act(0, 0, "drag", "foreground", three));
  ASSERT_TRUE(dragged) << error_text(dragged);
  auto const calls = world.desktop.input_calls();
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[0].cursor, (std::pair{0, 0}));
  // Index 2 already holds the end, (800, 600) halved to (400, 300), so the dropped point left no
  // stop in between.
  EXPECT_EQ(calls[2].cursor, (std::pair{400, 300}));

  // The number 7 is not a point, so one usable point remains, below the minimum of two.
  Json const one = {{"path", {{{"x", 0}, {"y", 0}}, 7}}};
  EXPECT_EQ(error_text(run_act(world.context, point_act(0, 0, "drag", "foreground", one))),
            "invalid_request: drag requires at least two points");

  // Screen points are the engine's to resolve: a client's own resolvedPath or resolvedPoint is no input.
  Json own = point_act(0, 0, "drag", "foreground");
  // Placed at the top level of the request with no path in params. Were it taken over, the drag
  // would run on unscaled screen points chosen by the client.
  own["resolvedPath"] = {{{"x", 1}, {"y", 1}}, {{"x", 2}, {"y", 2}}};
  EXPECT_EQ(error_text(run_act(world.context, own)), "invalid_request: drag requires resolvedPath");
  Json clicked = element_act("@e1", "drag", "foreground");
  clicked["resolvedPath"] = own["resolvedPath"];
  // The first drag already sent input in this world, so the check compares counts instead of
  // expecting none.
  std::size_t const before = world.desktop.input_calls().size();
  EXPECT_EQ(error_text(run_act(world.context, clicked)), "invalid_request: drag requires resolvedPath");
  EXPECT_EQ(world.desktop.input_calls().size(), before);
}

TEST(ActPoint, AnOutlineOnlyLookRefusesPointsButServesElements) {
  ActWorld world;
  Look outline_only = world.look;
  // The copy differs only in its missing picture and is stored under a second id, so the refusal
  // can have no other cause.
  outline_only.hasImage = false;
  ASSERT_TRUE(store_look(world.context.state, "look_2", outline_only));
  Json point = point_act(1, 1, "press", "foreground");
  point["lookId"] = "look_2";
  EXPECT_EQ(error_text(run_act(world.context, point)),
            "coordinate_unavailable_for_root: Coordinate targeting is unavailable for this outline-only root");
  Json element = element_act("@e1", "press", "default");
  element["lookId"] = "look_2";
  // An element is found through its recorded identity, not through the picture, so the same look
  // still serves it.
  EXPECT_TRUE(run_act(world.context, element));
  EXPECT_TRUE(world.desktop.input_calls().empty());
}

TEST(RunAct, RefusesAGoneLookAndALookWithoutProcess) {
  ActWorld world;
  Json args = element_act("@e1", "press", "default");
  args["lookId"] = "look_9";
  EXPECT_EQ(error_text(run_act(world.context, args)), "stale_look: Look id 'look_9' is no longer available");

  Look anonymous = world.look;
  // Zero stands for a look with no known process, which leaves the request's own pid as the only
  // source.
  anonymous.pid = 0;
  ASSERT_TRUE(store_look(world.context.state, "look_2", anonymous));
  args["lookId"] = "look_2";
  // A negative pid parses as absent, so the request fails as if none had been given. The valid pid
  // set below is enough to let the same look work.
  args["pid"] = -3;
  EXPECT_EQ(error_text(run_act(world.context, args)), "invalid_request: act requires pid or observed root pid for root deltas");
  args["pid"] = kActPid;
  EXPECT_TRUE(run_act(world.context, args));
  // A single invoke shows that the two refused requests did not press anything.
  EXPECT_EQ(world.element_calls(), (std::vector<std::string>{"invoke 1"}));
}

TEST(RunAct, AttachesTheRootDeltaUnlessDeferred) {
  ActWorld world;
  Json args = element_act("@e1", "press", "default");
  args["deferRootDelta"] = "true";  // only the JSON value true defers
  auto const quiet = run_act(world.context, args);
  ASSERT_TRUE(quiet) << error_text(quiet);
  // Nothing changed, so the source is the plain snapshot and the rootDelta key is left out rather
  // than sent empty.
  EXPECT_EQ((*quiet)["performed"]["deltaSource"], "snapshot");
  EXPECT_FALSE(quiet->contains("rootDelta"));

  // The press opens a dialog while the delta is awaited.
  auto opened = std::make_shared<bool>(false);
  world.desktop.sim_clock().on_sleep([&world, opened](milliseconds) {
    // Sleeps can follow one another while the delta is awaited; the flag makes the dialog open
    // once. The app window is listed again beside it so that it stays on the desktop.
    if (!std::exchange(*opened, true)) {
      world.desktop.set_windows({sim_window_from_json(Json{{"id", 5}, {"pid", kActPid}, {"title", "Save?"}, {"type", "dialog"}}),
                                 sim_window_from_json(Json{{"id", kActWindow}, {"pid", kActPid}, {"title", "App"}})});
    }
  });
  // The same arguments as before, so the differing delta comes from the dialog alone.
  auto const result = run_act(world.context, args);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ((*result)["performed"]["deltaSource"], "win-poll");
  ASSERT_EQ((*result)["rootDelta"].size(), 1U);
  EXPECT_EQ((*result)["rootDelta"][0]["change"], "appeared");
  EXPECT_EQ((*result)["rootDelta"][0]["title"], "Save?");
}

// The mark is kept per thread and lets nested code acquire again without blocking on itself; only
// the outer guard owns the lock and gives it up.
TEST(PhysicalInputLock, HeldOncePerThreadAndBrokenByAFault) {
  PhysicalInputLock lock;
  {
    auto outer = lock.acquire();
    ASSERT_TRUE(outer);
    EXPECT_TRUE(outer->owns());
    EXPECT_TRUE(PhysicalInputLock::held_by_this_thread());
    auto inner = lock.acquire();  // under the mark: neither taken nor released again
    ASSERT_TRUE(inner);
    EXPECT_FALSE(inner->owns());
  }
  EXPECT_FALSE(PhysicalInputLock::held_by_this_thread());
  // Leaving the scope normally must not poison the lock; only a guard destroyed by an exception
  // does that.
  EXPECT_FALSE(lock.is_poisoned());

  // The guard is destroyed while the stack unwinds, which has to do two things: release the lock
  // and record that input may have been cut off halfway.
  EXPECT_THROW(
      {
        auto guard = lock.acquire();
        throw std::runtime_error("fault while sending");
      },
      std::runtime_error);
  EXPECT_FALSE(PhysicalInputLock::held_by_this_thread());
  EXPECT_TRUE(lock.is_poisoned());
  // Released, so another thread is answered at once rather than blocked.
  std::optional<HelperError> other;
  // A separate thread is needed because a mark on this one could hide a lock still held. If the
  // fault had left it locked, the join would hang instead of giving an error.
  std::thread([&] { other = lock.acquire().error(); }).join();
  EXPECT_EQ(other, (HelperError{"physical input lock poisoned", HelperErrorCode::internal_error}));
}

}  // namespace
}  // namespace pf
