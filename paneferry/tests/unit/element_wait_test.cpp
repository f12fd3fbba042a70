// uiaWaitFor and uiaReadText on the simulated desktop and its clock.
#include "element_wait.h"
#include "look.h"
#include "observation_helpers.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

using testing_support::find_outline_node;
using WaitRid = std::vector<std::int32_t>;

// Drives the wait and read-text commands through the request dispatcher against a small fixed
// element tree, with time kept by the simulated clock. WaitDesk owns the desktop and the helper,
// sends commands and reduces each response to one Json value that a test can compare whole. Tests
// that need an element to come or go replace the tree from the clock's sleep callback, between two
// polls. Scoped waits and text reads first take a look, because an element reference is used
// together with the id of the look that produced it.
SimElement wait_element(std::optional<std::size_t> parent, std::int32_t id, std::string role, std::string name, std::string value = {}) {
  SimElement element;
  element.parent = parent;
  element.runtime_id = WaitRid{9, id};
  element.role = std::move(role);
  element.name = std::move(name);
  // An element given no value gets no value pattern either, so it is left with just its role and
  // name.
  if (!value.empty()) {
    element.patterns = {ElementPattern::value};
    element.value = std::move(value);
  }
  return element;
}

// A window with a toolbar holding a Look button, a panel holding an OK button, an answer field and a password.
std::vector<SimElement> wait_tree() {
  // The parent numbers are positions in this vector, and each parent stands before its children,
  // so cutting elements off the end leaves a valid tree. Tests also reach in by position: 5 is the
  // answer field and 6 the password.
  std::vector<SimElement> tree{
      wait_element(std::nullopt, 0, "window", "Main"),
      wait_element(0, 1, "toolBar", "Tools"),
      wait_element(1, 2, "button", "Look"),
      wait_element(0, 3, "pane", "Panel"),
      wait_element(3, 4, "button", "ok"),
      wait_element(3, 5, "edit", "Answer", "42"),
      wait_element(3, 6, "edit", "Password", "hunter2"),
  };
  // The flag is set while the value stays in place, so a test can tell a withheld value from one
  // that was never there.
  tree[6].password = true;
  // Matches the 400 by 300 bounds that WaitDesk gives the window.
  tree[0].rect = ElementRect{0, 0, 400, 300};
  return tree;
}

// The desktop and helper of one test; a table case that needs a fresh clock makes its own.
struct WaitDesk {
  SimDesktop desktop;
  // Constructed from desktop, so it must stay declared after it.
  HelperContext context{desktop};

  WaitDesk() {
    desktop.set_windows({sim_window_from_json(Json{{"id", 0x90}, {"pid", 9}, {"bounds", {{"width", 400}, {"height", 300}}}})});
    desktop.set_element_tree(0x90, wait_tree());
  }
  // Errors are flattened to message and code, so a single comparison covers success and failure
  // alike; wait_error builds the same shape for the expected side.
  Json call(char const* cmd, Json args) {
    HelperResponse const response = dispatch_helper_request(context, Request{4, "t", cmd, std::move(args)});
    if (!response.ok) {
      return Json{{"error", response.error->message}, {"code", std::string(error_code_name(response.error->code))}};
    }
    return response.result;
  }
  // Overwrites windowId with the fixed window, so tests about choosing the window use call
  // instead.
  Json wait(Json args) {
    args["windowId"] = 0x90;
    return call("uiaWaitFor", std::move(args));
  }
  // Adds up every pause since the desktop was made, so exact totals hold only if earlier waits in
  // the same test did not sleep.
  std::chrono::milliseconds slept() {
    std::chrono::milliseconds total{};
    for (auto const s : desktop.sim_clock().sleeps()) {
      total += s;
    }
    return total;
  }
  // The reference of the element titled `title` in a new look of the window.
  std::pair<std::string, std::string> look_ref(std::string const& title) {
    // Each call makes a new look, so the reference must be used with the look id returned beside
    // it. An unknown title gives an empty reference instead of a failure, and callers that depend
    // on it should check.
    Json const look = call("look", {{"windowId", 0x90}, {"includeImage", false}});
    Json const* node = find_outline_node(look["outline"], title);
    return {look["lookId"], node ? (*node)["ref"].get<std::string>() : std::string()};
  }
};

struct WaitTest : testing::Test, WaitDesk {};

Json wait_error(char const* code, std::string message) { return Json{{"error", std::move(message)}, {"code", code}}; }

TEST_F(WaitTest, TheLimitIsClampedAndPolledEvery150MillisecondsUpToTheDeadline) {
  struct Case {
    Json timeout;
    std::chrono::milliseconds slept;
  };
  // 0 is raised to 100 ms and 120000 cut to 60000, while a negative, fractional, text or absent
  // limit falls back to 10000. For 1000 the pauses are six of 150 ms and a last one of 100; for 0
  // there is a single pause of 100.
  for (Case const& c : std::vector<Case>{{0, std::chrono::milliseconds(100)},
                                         {120000, std::chrono::milliseconds(60000)},
                                         {-5, std::chrono::milliseconds(10000)},
                                         {2.5, std::chrono::milliseconds(10000)},
                                         {"500", std::chrono::milliseconds(10000)},
                                         {nullptr, std::chrono::milliseconds(10000)},
                                         {1000, std::chrono::milliseconds(1000)}}) {
    // A new clock for each case, since the recorded pauses would otherwise add up across the
    // table.
    WaitDesk fresh;
    Json args{{"text", "nothing like it"}};
    // A null in the table means the argument is left out, not sent as null.
    if (!c.timeout.is_null()) {
      args["timeoutMs"] = c.timeout;
    }
    EXPECT_EQ(fresh.wait(args), (Json{{"found", false}, {"nodeCount", 7}, {"timedOut", true}})) << c.timeout;
    EXPECT_EQ(fresh.slept(), c.slept) << c.timeout;
    // Every pause is the poll interval but the last, which ends at the deadline.
    auto const sleeps = fresh.desktop.sim_clock().sleeps();
    // Stops here on an empty list, because back() below would be undefined on it.
    ASSERT_FALSE(sleeps.empty());
    for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) {
      ASSERT_EQ(sleeps[i], std::chrono::milliseconds(150)) << c.timeout;
    }
    EXPECT_LE(sleeps.back(), std::chrono::milliseconds(150)) << c.timeout;
  }
}

TEST_F(WaitTest, MatchRules) {
  struct Case {
    Json criteria;
    bool found;
  };
  // In the "42 answer" case the value 42 and the label Answer are joined and lower-cased before
  // the search. The value " 42 " matches because outer spaces are ignored, though "4" fails as
  // only a part. For "ok" with role toolBar, the toolbar is named Tools and the ok element is a
  // button, so neither meets both criteria.
  for (Case const& c : std::vector<Case>{
           {{{"text", "OK"}}, true},                         // lower-cased on both sides
           {{{"text", "ok"}, {"role", "toolBar"}}, false},   // all criteria on one element
           {{{"text", "look"}, {"role", "button"}}, true},   // "ok" is inside "look" too
           {{{"role", "Button"}}, false},                    // roles are exact
           {{{"value", " 42 "}}, true},
           {{{"value", "4"}}, false},                        // values are equal, not contained
           {{{"text", "42 answer"}}, true},                  // value then label, one space between
           {{{"value", "hunter2"}}, false},                  // a password's value never matches
           {{{"text", "hunter2"}}, false},
           {{{"text", "password"}, {"role", "edit"}}, true}, // its label does
       }) {
    Json args = c.criteria;
    // The shortest limit that is not raised, so a case that finds nothing ends after one pause.
    args["timeoutMs"] = 100;
    Json const result = wait(args);
    EXPECT_EQ(result["found"], c.found) << c.criteria;
    if (c.found) {
      // The gone member is null whenever the request did not ask for it.
      EXPECT_EQ(result, (Json{{"found", true}, {"gone", nullptr}, {"nodeCount", 7}}));
    }
  }
}

TEST_F(WaitTest, GoneAnswersAtOnceForAnAbsentElementAndWaitsForAPresentOneToLeave) {
  EXPECT_EQ(wait({{"text", "Cancel"}, {"gone", true}}), (Json{{"found", true}, {"gone", true}, {"nodeCount", 7}}));
  // The first poll already settles the answer, before any pause.
  EXPECT_TRUE(desktop.sim_clock().sleeps().empty());
  // The answer field leaves after the third poll.
  desktop.sim_clock().on_sleep([this](std::chrono::milliseconds slept) {
    // The callback receives the total time slept so far, not the length of one pause: 450 is
    // reached after three pauses of 150.
    if (slept >= std::chrono::milliseconds(450)) {
      auto tree = wait_tree();
      // Keeps the first four elements (window, toolbar, Look and panel), which is the node count
      // expected below.
      tree.erase(tree.begin() + 4, tree.end());
      desktop.set_element_tree(0x90, tree);
    }
  });
  EXPECT_EQ(wait({{"text", "answer"}, {"gone", true}}), (Json{{"found", true}, {"gone", true}, {"nodeCount", 4}}));
  EXPECT_EQ(slept(), std::chrono::milliseconds(450));
}

TEST_F(WaitTest, AnElementThatAppearsLaterIsFound) {
  desktop.sim_clock().on_sleep([this](std::chrono::milliseconds slept) {
    if (slept == std::chrono::milliseconds(300)) {
      auto tree = wait_tree();
      // Parent 3 is the panel; with the new button the tree has eight nodes.
      tree.push_back(wait_element(3, 7, "button", "Retry"));
      desktop.set_element_tree(0x90, tree);
    }
  });
  EXPECT_EQ(wait({{"text", "retry"}}), (Json{{"found", true}, {"gone", nullptr}, {"nodeCount", 8}}));
  EXPECT_EQ(slept(), std::chrono::milliseconds(300));
}

TEST_F(WaitTest, AScopeLimitsTheSearchToTheElementAndItsDescendants) {
  auto const [look_id, panel] = look_ref("Panel");
  ASSERT_FALSE(panel.empty());
  EXPECT_EQ(wait({{"text", "ok"}, {"role", "button"}, {"scopeRef", panel}, {"lookId", look_id}})["found"], true);
  // The Look button sits under the toolbar, outside the panel, so the scope hides it although the
  // window contains it.
  EXPECT_EQ(wait({{"text", "look"}, {"scopeRef", panel}, {"lookId", look_id}, {"timeoutMs", 100}})["found"], false);
  // With scopeExact only the panel itself is tested, so the ok button inside it no longer counts.
  EXPECT_EQ(wait({{"text", "ok"}, {"role", "button"}, {"scopeRef", panel}, {"lookId", look_id}, {"scopeExact", true},
                  {"timeoutMs", 100}})["found"],
            false);
  EXPECT_EQ(wait({{"text", "panel"}, {"scopeRef", panel}, {"lookId", look_id}, {"scopeExact", true}})["found"], true);
  EXPECT_EQ(wait({{"text", "ok"}, {"scopeRef", panel}}), wait_error("invalid_request", "scopeRef requires lookId"));
  EXPECT_EQ(wait({{"text", "ok"}, {"scopeRef", panel}, {"lookId", "look_77"}}),
            wait_error("stale_look", "Owning look is no longer available"));
  // Here the look is still valid and only the element is unknown to it, which gives a different
  // code than a missing look.
  EXPECT_EQ(wait({{"text", "ok"}, {"scopeRef", "win:look_1:@e99"}, {"lookId", look_id}}),
            wait_error("stale_ref", "Element reference is stale"));
}

TEST_F(WaitTest, TheWindowIsChosenByIdThenListedReferenceThenProcess) {
  // Has to run first: listing the roots is what gives "@w1" a window to refer to.
  ASSERT_FALSE(call("listRoots", Json::object()).contains("error"));
  EXPECT_EQ(call("uiaWaitFor", {{"text", "ok"}, {"rootRef", "@w1"}})["found"], true);
  EXPECT_EQ(call("uiaWaitFor", {{"text", "ok"}, {"windowRef", "@w1"}})["found"], true);
  // An unknown reference is passed over when a pid is given; without one, as in the next request,
  // it ends in target_not_found.
  EXPECT_EQ(call("axWaitFor", {{"text", "ok"}, {"rootRef", "@w7"}, {"pid", 9}})["found"], true);
  Json const not_found = wait_error("target_not_found", "waitFor target root was not found");
  EXPECT_EQ(call("uiaWaitFor", {{"text", "ok"}, {"rootRef", "@w7"}}), not_found);
  EXPECT_EQ(call("uiaWaitFor", {{"text", "ok"}, {"pid", 4}}), not_found);
  EXPECT_EQ(call("uiaWaitFor", {{"rootRef", "@w1"}}), wait_error("invalid_request", "uiaWaitFor requires text, role, or value"));
  // A window without a tree (or one that closed) ends the wait with the extraction's error.
  EXPECT_EQ(call("uiaWaitFor", {{"text", "ok"}, {"windowId", 0x91}, {"gone", true}}),
            wait_error("internal_error", "ElementFromHandle: no element tree for window 145 (0x00000000)"));
}

TEST_F(WaitTest, ReadTextPagesByUnicodeScalarValues) {
  auto tree = wait_tree();
  // The literal is split because b, c and d are hex digits and would otherwise be read as part of
  // the \x80 escape. The text is five scalar values in eight bytes, so counting bytes would give
  // other totals.
  tree[5].text = "a\xF0\x9F\x98\x80" "bcd";  // a, U+1F600, b, c, d
  desktop.set_element_tree(0x90, tree);
  // Taken after the tree is replaced, so that the look holds the element with the new text.
  auto const [look_id, answer] = look_ref("Answer");
  struct Case {
    Json paging;
    Json expected;
  };
  // Offset and limit come back as they were sent, even past the end. More text remains when the
  // page stops before character 5: offset 3 with limit 2 ends exactly there, while limit 0 at
  // offset 0 has read nothing. In the last case offset plus limit would wrap round to 1 in 64
  // bits, yet the three remaining characters are expected.
  for (Case const& c : std::vector<Case>{
           {Json::object(), {{"text", "a\xF0\x9F\x98\x80" "bcd"}, {"offset", 0}, {"limit", 4096}, {"totalChars", 5}, {"hasMore", false}}},
           {{{"limit", 2}}, {{"text", "a\xF0\x9F\x98\x80"}, {"offset", 0}, {"limit", 2}, {"totalChars", 5}, {"hasMore", true}}},
           {{{"offset", 1}, {"limit", 1}}, {{"text", "\xF0\x9F\x98\x80"}, {"offset", 1}, {"limit", 1}, {"totalChars", 5}, {"hasMore", true}}},
           {{{"offset", 3}, {"limit", 2}}, {{"text", "cd"}, {"offset", 3}, {"limit", 2}, {"totalChars", 5}, {"hasMore", false}}},
           {{{"offset", 5}}, {{"text", ""}, {"offset", 5}, {"limit", 4096}, {"totalChars", 5}, {"hasMore", false}}},
           {{{"offset", 9}, {"limit", 0}}, {{"text", ""}, {"offset", 9}, {"limit", 0}, {"totalChars", 5}, {"hasMore", false}}},
           {{{"limit", 0}}, {{"text", ""}, {"offset", 0}, {"limit", 0}, {"totalChars", 5}, {"hasMore", true}}},
           {{{"offset", 2}, {"limit", 18446744073709551615ULL}},
            {{"text", "bcd"}, {"offset", 2}, {"limit", 18446744073709551615ULL}, {"totalChars", 5}, {"hasMore", false}}},
       }) {
    Json args = c.paging;
    args["lookId"] = look_id;
    args["elementRef"] = answer;
    EXPECT_EQ(call("uiaReadText", args), c.expected) << c.paging;
  }
}

TEST_F(WaitTest, ReadTextRefusesPasswordsAndReportsMissingOrStaleReferences) {
  auto const [look_id, password] = look_ref("Password");
  // This second look is look_2, which the last check below names directly.
  auto const [unused, answer] = look_ref("Answer");
  // The refusal comes even for limit 0, where no character would be returned.
  EXPECT_EQ(call("uiaReadText", {{"lookId", look_id}, {"elementRef", password}, {"limit", 0}}),
            wait_error("secure_text_unreadable", "Refers to a secure text field; refusing to read its value"));
  EXPECT_EQ(call("uiaReadText", {{"elementRef", password}}), wait_error("invalid_request", "uiaReadText requires lookId"));
  // A lookId that is not text counts as missing, and the ax name reports errors under the uia
  // name.
  EXPECT_EQ(call("axReadText", {{"lookId", 3}, {"elementRef", password}}), wait_error("invalid_request", "uiaReadText requires lookId"));
  EXPECT_EQ(call("uiaReadText", {{"lookId", look_id}}), wait_error("invalid_request", "uiaReadText requires elementRef"));
  EXPECT_EQ(call("uiaReadText", {{"lookId", "look_99"}, {"elementRef", password}}),
            wait_error("stale_look", "Owning look is no longer available"));
  EXPECT_EQ(call("uiaReadText", {{"lookId", look_id}, {"elementRef", "win:look_1:@e99"}}),
            wait_error("stale_ref", "Element reference is stale"));
  // The element gone from the window since the look.
  desktop.set_element_tree(0x90, {wait_tree()[0]});
  // The look itself is still available, so the error is about the element, which the replaced tree
  // no longer contains.
  EXPECT_EQ(call("uiaReadText", {{"lookId", "look_2"}, {"elementRef", answer}}), wait_error("stale_ref", "Element reference is stale"));
}

}  // namespace
}  // namespace pf
