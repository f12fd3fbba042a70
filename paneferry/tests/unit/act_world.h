// The simulated desktop the act tests share: one application window whose elements sit in a row, and a
// stored look of it.
#pragma once

#include "act.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pf::act_testing {

using std::chrono::milliseconds;
using Rid = std::vector<std::int32_t>;
using Call = SimDesktop::InputCall;

// Sets up a simulated desktop of two windows, gives the first an element tree and stores a look of
// it as look_1, whose entries @e1 to @e8 carry the runtime ids of the tree's elements. The two
// request builders name that look, so they belong with a context whose ActWorld constructor has
// run. Tree, look and expected clicks all take their rectangles from one cell rule, so they agree
// without repeated coordinates. After a request, a test reads the recorded calls back from the
// same desktop.
constexpr std::uint32_t kActPid = 10;
constexpr WindowHandle kActWindow = 1;
constexpr WindowHandle kOtherWindow = 2;

// Element indices of the test tree, which are also the second numbers of their runtime ids.
enum ActElement : std::size_t { kRoot, kButton, kCheck, kItem, kField, kStubborn, kPlain, kList, kWeb, kCover };

// The index does double duty: it becomes the second number of the runtime id, so kField gets {10,
// 4}, and it must also equal the element's position in the tree vector, because every other
// element names position 0 as its parent.
inline SimElement act_element(ActElement index, std::string automation_id, ElementRect rect, std::set<ElementPattern> patterns) {
  SimElement element;
  element.parent = index == kRoot ? std::nullopt : std::optional<std::size_t>(kRoot);
  element.runtime_id = Rid{static_cast<std::int32_t>(kActPid), static_cast<std::int32_t>(index)};
  element.automation_id = std::move(automation_id);
  element.rect = rect;
  element.patterns = std::move(patterns);
  return element;
}

// A 400x300 window at the origin, pictured at twice its size; its elements in a row of 40-pixel cells.
struct ActWorld {
  // Must stay above context, which is built from it: members are initialised in declaration order
  // and destroyed in reverse.
  SimDesktop desktop;
  HelperContext context{desktop};
  Look look;

  ActWorld() {
    desktop.set_windows({sim_window_from_json(Json{{"id", kActWindow}, {"pid", kActPid}, {"image", "app"}, {"title", "App"},
                                                   {"bounds", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}}}),
                         sim_window_from_json(Json{{"id", kOtherWindow}, {"pid", 20}, {"image", "other"}, {"title", "Other"}})});
    desktop.set_foreground(kActWindow);
    // The pushes follow the order of ActElement. An element added out of order would sit at a
    // position that differs from the number in its runtime id.
    std::vector<SimElement> tree;
    tree.push_back(act_element(kRoot, "root", {0, 0, 400, 300}, {}));
    tree.push_back(act_element(kButton, "button", cell(kButton), {ElementPattern::invoke}));
    tree.push_back(act_element(kCheck, "check", cell(kCheck), {ElementPattern::toggle}));
    tree.push_back(act_element(kItem, "item", cell(kItem), {ElementPattern::selection_item}));
    // tree.back() is the element pushed just above, here kItem, so these settings have to come
    // before the next push.
    tree.back().select_sticks = false;
    tree.push_back(act_element(kField, "field", cell(kField), {ElementPattern::value}));
    tree.push_back(act_element(kStubborn, "stubborn", cell(kStubborn), {ElementPattern::value}));
    // Same pattern as kField, but with a starting value and writes ignored, so the value can be
    // seen to have stayed "old".
    tree.back().value = "old";
    tree.back().ignores_writes = true;
    tree.push_back(act_element(kPlain, "plain", cell(kPlain), {}));
    tree.push_back(act_element(kList, "list", cell(kList), {ElementPattern::scroll}));
    tree.push_back(act_element(kWeb, "web", cell(kWeb), {ElementPattern::invoke, ElementPattern::value, ElementPattern::scroll}));
    desktop.set_element_tree(kActWindow, std::move(tree));

    look.pid = kActPid;
    look.windowId = kActWindow;
    // Frame and picture sizes differ by a factor of two, so a mix-up of the two shows: the centre
    // of kButton is (60, 110) in the frame and (120, 220) in the picture.
    look.frameWidth = 400;
    look.frameHeight = 300;
    look.imageWidth = 800;
    look.imageHeight = 600;
    look.hasImage = true;
    // The number in each ref equals the element's index; the root and the cover get no ref.
    for (auto [index, ref] : {std::pair{kButton, "@e1"}, {kCheck, "@e2"}, {kItem, "@e3"}, {kField, "@e4"},
                              {kStubborn, "@e5"}, {kPlain, "@e6"}, {kList, "@e7"}, {kWeb, "@e8"}}) {
      ElementRect const r = cell(index);
      // Only @e8 repeats its element's automation id. The other entries leave it empty although
      // the tree has one, which leaves the runtime id to tell them apart. canPress also covers the
      // toggle and selection_item elements, not just those with invoke.
      look.elementRefs[ref] = ElementRefEntry{
          .automationId = std::string(ref == std::string("@e8") ? "web" : ""),
          .classPair = index == kWeb ? "Chrome_RenderWidgetHostHWND ChRoMiUm" : "GtkButton paneferry-testapp",
          .runtimeId = Rid{static_cast<std::int32_t>(kActPid), static_cast<std::int32_t>(index)},
          .windowId = kActWindow,
          .x = static_cast<double>(r.left),
          .y = static_cast<double>(r.top),
          .width = static_cast<double>(r.right - r.left),
          .height = static_cast<double>(r.bottom - r.top),
          .canPress = index == kButton || index == kCheck || index == kItem || index == kWeb,
          .canSetValue = index == kField || index == kStubborn || index == kWeb,
          .canScroll = index == kList || index == kWeb,
      };
    }
    // EXPECT rather than ASSERT, which returns from the function and does not compile in a
    // constructor.
    EXPECT_TRUE(store_look(context.state, "look_1", look));
  }

  // Index 3 gives left 120 and right 160, between y 100 and 120. Neighbours share an edge, and ten
  // cells fill the window's 400 pixels exactly.
  static ElementRect cell(std::size_t index) {
    auto const left = static_cast<std::int32_t>(index * 40);
    return ElementRect{left, 100, left + 40, 120};
  }
  // The click a raw press at the centre of `index` makes.
  static std::vector<Call> click_at_cell(std::size_t index) {
    // For kButton the centre is (60, 110). The first call holds only the position, the second only
    // the press and release, so a click that sends them together does not compare equal.
    ElementRect const r = cell(index);
    return {Call{std::pair{(r.left + r.right) / 2, (r.top + r.bottom) / 2}, {}},
            Call{std::nullopt, {InputEvent{.flags = input_flags::kLeftDown}, InputEvent{.flags = input_flags::kLeftUp}}}};
  }

  // The session is lent to the callback by reference, so its calls are copied out before the
  // callback ends.
  std::vector<std::string> element_calls() {
    std::vector<std::string> calls;
    desktop.inspect_element_tree(kActWindow, [&](SimElementSession& s) { calls = s.calls(); });
    return calls;
  }
  // Appends a child of the root as large as the window. The tree built above fills positions 0 to
  // 8, so the cover lands at 9, the value of kCover. The elements are copied first because the
  // whole session is then assigned anew.
  void cover_everything() {
    desktop.inspect_element_tree(kActWindow, [&](SimElementSession& s) {
      SimElement cover = act_element(kCover, "cover", {0, 0, 400, 300}, {});
      std::vector<SimElement> elements = s.elements();
      elements.push_back(cover);
      s = SimElementSession(std::move(elements));
    });
  }
};

// Names the target by its ref in look_1; point_act builds the same request with coordinates as the
// target.
inline Json element_act(std::string const& ref, std::string const& action, std::string const& policy, Json params = Json::object()) {
  return Json{{"lookId", "look_1"}, {"action", action}, {"policy", policy}, {"target", {{"ref", ref}}},
              {"params", std::move(params)}, {"deferRootDelta", true}};
}

inline Json point_act(double x, double y, std::string const& action, std::string const& policy, Json params = Json::object()) {
  return Json{{"lookId", "look_1"}, {"action", action}, {"policy", policy}, {"target", {{"x", x}, {"y", y}}},
              {"params", std::move(params)}, {"deferRootDelta", true}};
}

// Turns either outcome into one string, so a test compares code and message in a single check, and
// an unexpected success prints its result.
inline std::string error_text(HelperResult<Json> const& result) {
  return result ? "ok: " + result->dump() : std::string(error_code_name(result.error().code)) + ": " + result.error().message;
}

}  // namespace pf::act_testing
