// listRoots, focusWindow and the roots snapshot on the simulated desktop.
#include "roots.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

#include <thread>

namespace pf {
namespace {

// The title is derived from the id, so window 3 is titled "w3" and windows stay distinguishable in
// failure output.
SimWindow window(WindowHandle id, std::uint32_t pid, bool visible = true) {
  return sim_window_from_json(Json{{"id", id}, {"pid", pid}, {"visible", visible}, {"title", "w" + std::to_string(id)}});
}

// Gives each test a fresh simulated desktop and a helper context on top of it. The desktop must
// stay declared before the context, because members are initialised in declaration order and the
// context is built from the desktop.
struct RootsTest : testing::Test {
  SimDesktop desktop;
  HelperContext context{desktop};

  // Sends a command through the real dispatcher and folds a failure into a plain object with the
  // message and the code name. Success and failure can then both be checked with one JSON
  // comparison.
  Json call(char const* cmd, Json args) {
    HelperResponse const response = dispatch_helper_request(context, Request{4, "t", cmd, std::move(args)});
    if (!response.ok) {
      return Json{{"error", response.error->message}, {"code", std::string(error_code_name(response.error->code))}};
    }
    return response.result;
  }
  // Keeps the order of the listing, so the expected vectors below also check the window order.
  static std::vector<std::string> refs(Json const& listing) {
    std::vector<std::string> out;
    for (auto const& record : listing["roots"]) {
      out.push_back(record["rootRef"]);
    }
    return out;
  }
  // Copies the keys while holding the state lock and releases it on return, so a test can go on to
  // dispatch commands.
  std::vector<std::string> cache_keys() {
    auto state = context.state.lock();
    std::vector<std::string> keys;
    for (auto const& [key, record] : (*state)->rootsCache) {
      keys.push_back(key);
    }
    return keys;
  }
};

// A listing that finds nothing to show still uses up a state id. listWindows draws from the same
// counter, so it answers "w-1" after the "w-0" of listRoots.
TEST_F(RootsTest, HiddenWindowsAreNotListedButTheStateIdAdvances) {
  desktop.set_windows({window(1, 10, false), window(2, 10, false)});
  Json const first = call("listRoots", Json::object());
  EXPECT_EQ(first, (Json{{"stateId", "w-0"}, {"windows", Json::array()}, {"roots", Json::array()}}));
  EXPECT_EQ(call("listWindows", Json::object())["stateId"], "w-1");
}

// The z-order counts the listed windows, not those on the desktop: window 4 is fourth there, but
// second among the windows of pid 20, so it gets 1.
TEST_F(RootsTest, APidFilterListsThatProcessFromZOrderZero) {
  desktop.set_windows({window(1, 10), window(2, 20), window(3, 10, false), window(4, 20)});
  desktop.set_foreground(4);
  Json const listing = call("listRoots", Json{{"pid", 20}});
  ASSERT_EQ(listing["roots"].size(), 2U);
  EXPECT_EQ(listing["windows"], listing["roots"]);
  EXPECT_EQ(listing["roots"][0]["windowId"], 2);
  EXPECT_EQ(listing["roots"][0]["zOrder"], 0);
  EXPECT_EQ(listing["roots"][0]["isFocused"], false);
  EXPECT_EQ(listing["roots"][1]["zOrder"], 1);
  EXPECT_EQ(listing["roots"][1]["isFocused"], true);
}

// In the second listing window 4 is new and gets the next number, @w4, while 2 and 1 keep theirs
// even though the order changed. Window 3 is gone, so its cache entry and its number are dropped,
// and @w3 no longer resolves.
TEST_F(RootsTest, NumbersStayStableAndAnUnfilteredListingPrunesWhatIsGone) {
  desktop.set_windows({window(1, 10), window(2, 20), window(3, 30)});
  EXPECT_EQ(refs(call("listRoots", Json::object())), (std::vector<std::string>{"@w1", "@w2", "@w3"}));
  desktop.set_windows({window(4, 40), window(2, 20), window(1, 10)});
  EXPECT_EQ(refs(call("listRoots", Json::object())), (std::vector<std::string>{"@w4", "@w2", "@w1"}));
  EXPECT_EQ(cache_keys(), (std::vector<std::string>{"window:1", "window:2", "window:4"}));
  EXPECT_EQ(call("focusWindow", Json{{"rootRef", "@w3"}}),
            (Json{{"error", "Window ref '@w3' not found"}, {"code", "target_not_found"}}));
  // A window that comes back is a new window.
  desktop.set_windows({window(3, 30)});
  // The counter does not go back when numbers are pruned: four were given out before, so the
  // returning window 3 becomes @w5 and an old @w3 cannot come to mean it.
  EXPECT_EQ(refs(call("listRoots", Json::object())), (std::vector<std::string>{"@w5"}));
}

// With a pid filter, the cached roots of that process are replaced but reference numbers survive.
// @w3 therefore still resolves to a handle, and focusing it answers "not focused" where a pruned
// number would answer target_not_found.
TEST_F(RootsTest, AFilteredListingReplacesOnlyThatProcessAndKeepsTheNumbers) {
  desktop.set_windows({window(1, 10), window(2, 20), window(3, 30)});
  call("listRoots", Json::object());
  desktop.set_windows({window(1, 10), window(2, 20)});
  EXPECT_EQ(refs(call("listRoots", Json{{"pid", 30}})), std::vector<std::string>{});
  EXPECT_EQ(cache_keys(), (std::vector<std::string>{"window:1", "window:2"}));
  EXPECT_EQ(call("focusWindow", Json{{"rootRef", "@w3"}}), (Json{{"focused", false}, {"alreadyFocused", false}}));
  // 30.0 and -1 are no filter: the listing prunes.
  for (Json const& pid : {Json(30.0), Json(-1), Json("30")}) {
    desktop.set_windows({window(1, 10)});
    call("listRoots", Json{{"pid", pid}});
    EXPECT_EQ(cache_keys(), (std::vector<std::string>{"window:1"})) << pid;
  }
  EXPECT_EQ(call("focusWindow", Json{{"rootRef", "@w2"}})["code"], "target_not_found");
}

TEST_F(RootsTest, FocusWindowReadsItsReferenceStrictly) {
  std::vector<SimWindow> windows;
  for (WindowHandle id = 1; id <= 7; ++id) {
    windows.push_back(window(id, 10));
  }
  desktop.set_windows(windows);
  desktop.set_foreground(1);
  call("listRoots", Json::object());
  // The cases run in order on one desktop: the fourth brings window 7 forward, which is why the
  // fifth finds it already focused. In the first case a rootRef of the wrong type is an error,
  // even though a usable windowRef stands beside it.
  struct Case {
    Json args;
    Json answer;
  } const cases[] = {
      {Json{{"rootRef", 7}, {"windowRef", "@w2"}}, {{"error", "focusWindow requires rootRef"}, {"code", "invalid_request"}}},
      {Json::object(), {{"error", "focusWindow requires rootRef"}, {"code", "invalid_request"}}},
      {Json{{"rootRef", "window:7"}}, {{"error", "Invalid root ref 'window:7'"}, {"code", "invalid_request"}}},
      {Json{{"rootRef", " @w+7 "}}, {{"focused", true}, {"alreadyFocused", false}}},
      {Json{{"windowRef", "@w7"}}, {{"focused", true}, {"alreadyFocused", true}}},
      {Json{{"rootRef", "@w9"}}, {{"error", "Window ref '@w9' not found"}, {"code", "target_not_found"}}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(call("focusWindow", c.args), c.answer) << c.args;
  }
  // The last case fails to resolve, so the foreground stays where the fourth case put it.
  EXPECT_EQ(desktop.foreground_window(), 7U);
}

TEST(FocusWindow, FocusedOnlyWhenTheWindowExistsAndBecomesActiveWithinTheWait) {
  // The desktop accepts the first request without acting on it: an accepted request is no focus.
  SimDesktop desktop(Json{{"windows", {{{"id", 1}, {"pid", 10}}, {{"id", 2}, {"pid", 20}}, {{"id", 3}, {"pid", 30}}}},
                          {"foreground", 1},
                          {"ignoredForegroundRequests", 1}});
  HelperContext context(desktop);
  auto const focus = [&](char const* ref) { return dispatch_helper_request(context, Request{4, "t", "focusWindow", Json{{"rootRef", ref}}}).result; };
  // The listing must come first, because it hands out the numbers @w1 to @w3 that the calls below
  // refer to.
  ASSERT_EQ(list_roots(context, Json::object())->at("roots").size(), 3U);
  EXPECT_EQ(focus("@w2"), (Json{{"focused", false}, {"alreadyFocused", false}}));  // accepted, ignored
  // The simulated clock records the waits, so the test can see that focus was polled. A lower
  // bound leaves the exact number of polls open.
  EXPECT_GE(desktop.sim_clock().sleeps().size(), 10U);                             // watched for a while
  // The one ignored request was used up by the first call, so the same call now succeeds.
  EXPECT_EQ(focus("@w2"), (Json{{"focused", true}, {"alreadyFocused", false}}));
  // A window that closed after the listing: nothing is asked of the desktop.
  desktop.set_windows({sim_window_from_json(Json{{"id", 1}, {"pid", 10}})});
  // The count is taken after the window has closed, so the comparison below covers just the call
  // for @w3, which still has its number from the listing.
  int const asked = desktop.foreground_requests();
  EXPECT_EQ(focus("@w3"), (Json{{"focused", false}, {"alreadyFocused", false}}));
  EXPECT_EQ(desktop.foreground_requests(), asked);
}

// The listing for pid 10 gives window 1 the shared number @w1. The snapshot then numbers the
// windows of pid 20 from 1 again, so window 2 is @w1 there without a clash, and the shared cache
// and handle table still hold one entry each.
TEST_F(RootsTest, SnapshotUsesPrivateNumbersAndLeavesTheStateAlone) {
  desktop.set_windows({window(1, 10), window(2, 20), window(3, 20)});
  desktop.set_foreground(2);
  call("listRoots", Json{{"pid", 10}});
  auto const snapshot = snapshot_roots(context, 20);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->foregroundPid, 20U);
  ASSERT_EQ(snapshot->roots.size(), 2U);
  EXPECT_EQ(snapshot->roots.at("window:2")["rootRef"], "@w1");
  EXPECT_EQ(cache_keys(), (std::vector<std::string>{"window:1"}));
  auto state = context.state.lock();
  EXPECT_EQ((*state)->refs.windowHandles.size(), 1U);
}

// The desktop throws while the listing holds the state lock, so the first call lets the exception
// out and leaves the lock poisoned. Later calls return the poisoning as an error value and do not
// throw.
TEST_F(RootsTest, AFaultDuringListingPoisonsTheStateLock) {
  SimDesktop faulty(Json{{"windows", {{{"id", 1}}}}, {"faults", {{"listWindows", {{"throw", "X connection lost"}}}}}});
  HelperContext faulty_context(faulty);
  EXPECT_THROW((void)list_roots(faulty_context, Json::object()), std::runtime_error);
  EXPECT_EQ(list_roots(faulty_context, Json::object()).error(),
            (HelperError{"helper state lock poisoned", HelperErrorCode::internal_error}));
  EXPECT_EQ(focus_window(faulty_context, Json{{"rootRef", "@w1"}}).error().message, "helper state lock poisoned");
}

// Records are tried in order, so "chrom" finds CHROMIUM before chrome, and an empty needle matches
// the first record. Lower-casing reaches beyond ASCII, as "É" shows. Input that is not an array
// gives nothing, even for the empty needle.
TEST(FindWindowByAppName, FirstRecordWhoseLowerCasedAppNameContainsTheNeedle) {
  Json const records = Json::parse(R"([{"appName":"Code","windowId":1},{"appName":"CHROMIUM","windowId":2},
                                       {"appName":"chrome","windowId":3},{"windowId":4},{"appName":"ÉDITEUR","windowId":5}])");
  EXPECT_EQ(find_window_by_app_name(records, "chrom")->at("windowId"), 2);
  EXPECT_EQ(find_window_by_app_name(records, "")->at("windowId"), 1);
  EXPECT_EQ(find_window_by_app_name(records, "éditeur")->at("windowId"), 5);
  EXPECT_EQ(find_window_by_app_name(records, "firefox"), std::nullopt);
  EXPECT_EQ(find_window_by_app_name(Json::object(), ""), std::nullopt);
}

}  // namespace
}  // namespace pf
