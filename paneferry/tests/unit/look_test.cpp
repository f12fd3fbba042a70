// `look` on the simulated desktop: its argument table, the root match, the image and the scoped look.
#include "look.h"
#include "observation_helpers.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

using testing_support::decode_png_base64;
using testing_support::find_outline_node;
using LookRid = std::vector<std::int32_t>;

// The extra members are merged last, so they can add to the defaults or replace them. The title
// uses the id in decimal: window 0x10 is "w16".
SimWindow look_window(WindowHandle id, std::uint32_t pid, Json bounds, Json extra = Json::object()) {
  Json fixture{{"id", id}, {"pid", pid}, {"title", "w" + std::to_string(id)}, {"bounds", std::move(bounds)}};
  fixture.update(extra);
  return sim_window_from_json(fixture);
}

// The window's own element, a group and a button inside the group, an entry beside it.
std::vector<SimElement> look_tree(std::int32_t pid, std::int32_t x, std::int32_t y) {
  // parent is an index into this vector. Each runtime id begins with the pid, so the trees of the
  // two fixture windows share no id, and the rectangles are in screen coordinates.
  std::vector<SimElement> tree(4);
  tree[0] = SimElement{.runtime_id = LookRid{pid, 0}, .role = "window", .name = "Main", .rect = ElementRect{x, y, x + 1600, y + 900}};
  tree[1] = SimElement{.parent = 0, .runtime_id = LookRid{pid, 1}, .role = "group", .name = "Form", .rect = ElementRect{x, y, x + 800, y + 400}};
  // Save sits 200, 100 from the window's corner and measures 100 by 40; the rectangle checks below
  // derive from these numbers.
  tree[2] = SimElement{.parent = 1, .runtime_id = LookRid{pid, 2}, .role = "button", .name = "Save",
                       .rect = ElementRect{x + 200, y + 100, x + 300, y + 140}, .patterns = {ElementPattern::invoke}};
  // Notes lies outside the group, so a look scoped to Form has to leave it out of the outline.
  tree[3] = SimElement{.parent = 0, .runtime_id = LookRid{pid, 3}, .role = "edit", .name = "Notes",
                       .rect = ElementRect{x + 900, y + 100, x + 1200, y + 140}, .patterns = {ElementPattern::value}, .value = "hello"};
  return tree;
}

// The context is built from the desktop, so desktop must stay declared before it: members are
// constructed in order of declaration and destroyed in reverse.
struct LookTest : testing::Test {
  SimDesktop desktop;
  HelperContext context{desktop};

  // The order of the windows matters, since the listing numbers them in turn: 0x10 becomes @w1 and
  // 0x20 becomes @w2.
  LookTest() {
    desktop.set_windows({look_window(0x10, 10, {{"x", 100}, {"y", 50}, {"width", 1600}, {"height", 900}}),
                         look_window(0x20, 20, {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}})});
    desktop.set_element_tree(0x10, look_tree(10, 100, 50));
    desktop.set_element_tree(0x20, look_tree(20, 0, 0));
  }
  // Requests take the same dispatch as any helper command. A failure is folded into an object with
  // error and code, so a test can compare it whole with look_error or detect success by the
  // absence of "error".
  Json call(char const* cmd, Json args) {
    HelperResponse const response = dispatch_helper_request(context, Request{4, "t", cmd, std::move(args)});
    if (!response.ok) {
      return Json{{"error", response.error->message}, {"code", std::string(error_code_name(response.error->code))}};
    }
    return response.result;
  }
  Json look(Json args) { return call("look", std::move(args)); }
  // Enters a root that the simulated desktop does not list, under the key computed from the record
  // itself. The lock ends with the function, so the test does not hold it during the look that
  // follows.
  void cache_root(Json record) {
    auto state = context.state.lock();
    (*state)->rootsCache.insert_or_assign(root_record_key(record), std::move(record));
  }
};

// Builds the same shape that call returns for a failed request.
Json look_error(char const* code, std::string message) { return Json{{"error", std::move(message)}, {"code", code}}; }

TEST_F(LookTest, AnswersTheOutlineImageWindowAndTimingsOfAListedRoot) {
  // The listing enters the windows in the roots cache and gives them the references that the look
  // then uses.
  ASSERT_FALSE(call("listRoots", Json::object()).contains("error"));
  // The longer side, 1600, is limited to 800, so the image scale is 0.5 and the height goes from
  // 900 to 450.
  Json const result = look({{"rootRef", "@w1"}, {"maxDimension", 800}});
  ASSERT_FALSE(result.contains("error")) << result;
  EXPECT_EQ(result["lookId"], "look_1");
  EXPECT_EQ(result["readText"], (Json{{"requested", "auto"}, {"executed", false}}));
  // The window's frame stays in screen coordinates at full size; only the image and the outline
  // rectangles are scaled.
  EXPECT_EQ(result["window"], (Json{{"windowId", 0x10}, {"rootRef", "@w1"}, {"kind", "window"},
                                    {"framePoints", {{"x", 100.0}, {"y", 50.0}, {"w", 1600.0}, {"h", 900.0}}},
                                    {"scaleFactor", 1.0}, {"isModal", false}, {"role", "Window"}, {"subrole", ""},
                                    {"metadata", {{"className", ""}, {"exStyle", 0}, {"isBrowser", false}, {"browserFamily", nullptr}}}}));
  Json const& image = result["image"];
  EXPECT_EQ(image["mimeType"], "image/png");
  // Json compares numbers by value, so an integer 800 would match as well.
  EXPECT_EQ(image["width"], 800.0);
  EXPECT_EQ(image["height"], 450.0);
  // Decoding proves that the pixels were really scaled and not just the reported size. The member
  // jpegBase64 carries PNG data, in agreement with the mimeType.
  auto const png = decode_png_base64(image["jpegBase64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 800U);
  // Durations differ from run to run, so only their kind is checked.
  for (char const* key : {"captureMs", "describeMs", "readTextMs", "totalMs"}) {
    EXPECT_TRUE(result["timings"][key].is_number_unsigned()) << key;
  }
  EXPECT_GT(result["capturedAt"].get<double>(), 1.7e9);
  // Element rectangles are in image space: half the screen offset from the window's corner.
  Json const* save = find_outline_node(result["outline"], "Save");
  ASSERT_NE(save, nullptr);
  // Save begins at 300, 150 on the screen: (300 - 100) * 0.5 = 100 and (150 - 50) * 0.5 = 50, and
  // its size of 100 by 40 is halved too.
  EXPECT_EQ((*save)["rect"], (Json{{"x", 100.0}, {"y", 50.0}, {"w", 50.0}, {"h", 20.0}}));
  EXPECT_EQ(result["outline"]["ref"], "@w1");

  auto state = context.state.lock();
  // The stored look keeps image size, frame size and origin together, which is enough to turn an
  // image point back into a screen point: x 100 gives 100 * 1600 / 800 + 100 = 300.
  Look const& stored = (*state)->looks.at("look_1");
  EXPECT_TRUE(stored.hasImage);
  EXPECT_EQ(stored.imageWidth, 800);
  EXPECT_EQ(stored.frameWidth, 1600);
  EXPECT_EQ(stored.originX, 100);
  EXPECT_EQ(stored.pid, 10U);
  EXPECT_TRUE(stored.elementRefs.contains((*save)["ref"].get<std::string>()));
  ASSERT_TRUE((*state)->lastLook.has_value());
  EXPECT_EQ((*state)->lastLook->lookId, "look_1");
  EXPECT_EQ((*state)->lastLook->stateId, "s-1");  // after the listing's "w-0"
  EXPECT_EQ((*state)->lastLook->look.imageHeight, 450);
}

TEST_F(LookTest, ArgumentRules) {
  // A text outside the three words is an error, even if only its case differs, whereas a value
  // that is no text counts as absent and gives "auto".
  EXPECT_EQ(look({{"rootRef", "@w1"}, {"readText", "AUTO"}}), look_error("invalid_request", "readText must be auto, always, or never"));
  EXPECT_EQ(look({{"rootRef", "@w1"}, {"readText", 5}, {"includeImage", false}})["readText"]["requested"], "auto");
  EXPECT_EQ(look({{"rootRef", "@w1"}, {"readText", "never"}, {"includeImage", false}})["readText"]["requested"], "never");
  // A `rootRef` of the wrong kind hides `windowRef`.
  EXPECT_EQ(look({{"rootRef", 7}, {"windowRef", "@w1"}}), look_error("invalid_request", "look requires rootRef or windowId"));
  EXPECT_EQ(look({{"windowRef", "@w1"}, {"includeImage", false}})["window"]["rootRef"], "@w1");
  // Either kind of match is enough; a floating window id is no id.
  EXPECT_EQ(look({{"rootRef", "@w99"}, {"windowId", 0x20}, {"includeImage", false}})["window"]["windowId"], 0x20);
  EXPECT_EQ(look({{"windowId", 16.0}}), look_error("invalid_request", "look requires rootRef or windowId"));
  // A request that names a root nobody listed is told apart from one that names none at all.
  EXPECT_EQ(look({{"rootRef", "@w99"}}), look_error("target_not_found", "Root not found"));
}

TEST_F(LookTest, MaximumDimensionIsRaisedToOneCappedAt16384AndIgnoredWhenNotAWholeNumber) {
  // A very wide and flat window shows what the limit does to the short side.
  desktop.set_windows({look_window(0x30, 30, {{"x", 0}, {"y", 0}, {"width", 20000}, {"height", 10}})});
  struct Case {
    Json max;
    double width, height;
  };
  // A limit of 0 becomes 1, and the height of 10 / 20000 is kept from falling to 0. A limit of
  // 20000 becomes 16384, a scale of 0.8192, so the height of 8.192 is given as 8. The other three
  // are ignored and leave the full size.
  for (Case const& c : std::vector<Case>{{0, 1, 1}, {20000, 16384, 8}, {-5, 20000, 10}, {2.5, 20000, 10}, {"100", 20000, 10}}) {
    Json const result = look({{"windowId", 0x30}, {"maxDimension", c.max}});
    EXPECT_EQ(result["image"]["width"], c.width) << c.max;
    EXPECT_EQ(result["image"]["height"], c.height) << c.max;
  }
}

TEST_F(LookTest, NoImageWhenTurnedOffOrForMenusAndThenFrameCoordinates) {
  desktop.set_windows({look_window(0x10, 10, {{"x", 100}, {"y", 50}, {"width", 1600}, {"height", 900}}),
                       look_window(0x40, 40, {{"x", 5}, {"y", 5}, {"width", 80}, {"height", 120}}, {{"type", "menu"}})});
  // Without an image maxDimension has no effect, so the rectangles are only shifted by the
  // window's corner: 300 - 100 = 200 and 150 - 50 = 100.
  Json const plain = look({{"windowId", 0x10}, {"includeImage", false}, {"maxDimension", 800}});
  EXPECT_FALSE(plain.contains("image"));
  Json const* save = find_outline_node(plain["outline"], "Save");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ((*save)["rect"], (Json{{"x", 200.0}, {"y", 100.0}, {"w", 100.0}, {"h", 40.0}}));
  EXPECT_EQ(plain["outline"]["rect"]["w"], 1600.0);
  // A menu gets no image even when one is asked for outright, and values of the wrong kind change
  // nothing.
  for (Json const include : {Json(true), Json("no"), Json(0)}) {
    Json const menu = look({{"windowId", 0x40}, {"includeImage", include}});
    EXPECT_EQ(menu["window"]["kind"], "menu");
    EXPECT_FALSE(menu.contains("image")) << include;
  }
  // The capture is not even attempted, neither for the plain look nor for the menus.
  EXPECT_EQ(desktop.print_calls(), 0);
  auto state = context.state.lock();
  EXPECT_FALSE((*state)->looks.at("look_1").hasImage);
  // With no image the frame size stands in as the image size, which makes the scale 1.
  EXPECT_EQ((*state)->looks.at("look_1").imageWidth, 1600);
  EXPECT_EQ((*state)->lastLook->stateId, "");
}

// Only window 0x20 is asked for, yet both roots end up in the cache and the answer is @w2. A
// listing narrowed to the wanted window would leave one entry.
TEST_F(LookTest, AnEmptyCacheIsFilledByAnUnfilteredListingFirst) {
  Json const result = look({{"windowId", 0x20}, {"includeImage", false}});
  EXPECT_EQ(result["window"]["rootRef"], "@w2");
  auto state = context.state.lock();
  EXPECT_EQ((*state)->rootsCache.size(), 2U);
  // A look's numbering runs on copies: the shared tables hold only what the listing entered.
  EXPECT_EQ((*state)->refs.nextElementNumber, 1U);
  EXPECT_EQ((*state)->refs.nextWindowNumber, 3U);
}

TEST_F(LookTest, ARootThatIsNoWindowIsSeenWithoutAnImageOnly) {
  cache_root(Json{{"rootRef", "browser:tab-3"}, {"kind", "window"}, {"title", "Tab"}});
  // An image needs a real window behind the reference. Without one the cached record alone is
  // enough, and the outline is a root with no children.
  EXPECT_EQ(look({{"rootRef", "browser:tab-3"}}), look_error("invalid_request", "Invalid root ref 'browser:tab-3'"));
  Json const result = look({{"rootRef", "browser:tab-3"}, {"includeImage", false}});
  EXPECT_EQ(result["outline"]["children"], Json::array());
  EXPECT_EQ(result["window"]["windowId"], 0);
  // A record without framePoints gets position 0 and size 1 by 1.
  EXPECT_EQ(result["window"]["framePoints"], (Json{{"x", 0.0}, {"y", 0.0}, {"w", 1.0}, {"h", 1.0}}));
  EXPECT_FALSE(result["window"].contains("metadata"));
  // A size below 1 is raised to 1, so w 0.5 becomes 1; "width" is not read in place of w. The null
  // metadata is passed on, while the first record had none and its answer has no such member.
  cache_root(Json{{"rootRef", "browser:tab-4"}, {"metadata", nullptr}, {"framePoints", {{"x", 3}, {"w", 0.5}, {"width", 40}}}});
  Json const with_metadata = look({{"rootRef", "browser:tab-4"}, {"includeImage", false}});
  EXPECT_EQ(with_metadata["window"]["metadata"], nullptr);
  EXPECT_EQ(with_metadata["window"]["framePoints"], (Json{{"x", 3.0}, {"y", 0.0}, {"w", 1.0}, {"h", 1.0}}));
}

TEST_F(LookTest, AScopedLookKeepsTheOwnersGeometryAndReferences) {
  Json const whole = look({{"windowId", 0x10}, {"maxDimension", 800}});
  std::string const form = (*find_outline_node(whole["outline"], "Form"))["ref"];
  std::string const notes = (*find_outline_node(whole["outline"], "Notes"))["ref"];
  // No maxDimension is given here: the image size of 800 comes from look_1, the look that issued
  // the scope reference.
  Json const scoped = look({{"windowId", 0x10}, {"scopeRef", form}, {"baseLookId", "look_1"}});
  ASSERT_FALSE(scoped.contains("error")) << scoped;
  EXPECT_EQ(scoped["lookId"], "look_2");
  EXPECT_EQ(scoped["outline"]["ref"], form);  // the scope element promoted to the root
  EXPECT_EQ(scoped["outline"]["title"], "Form");
  ASSERT_EQ(scoped["outline"]["children"].size(), 1U);
  EXPECT_EQ(scoped["outline"]["children"][0]["title"], "Save");
  EXPECT_EQ(find_outline_node(scoped["outline"], "Notes"), nullptr);
  auto state = context.state.lock();
  Look const& owner = (*state)->looks.at("look_1");
  Look const& look2 = (*state)->looks.at("look_2");
  // With equal geometry, a point read from either look leads to the same place on the screen.
  EXPECT_EQ(look2.imageWidth, owner.imageWidth);
  EXPECT_EQ(look2.frameWidth, owner.frameWidth);
  EXPECT_EQ(look2.originX, owner.originX);
  EXPECT_EQ(look2.hasImage, owner.hasImage);
  EXPECT_TRUE(look2.elementRefs.contains(notes));  // the owner's references, usable with the new id
  EXPECT_EQ((*state)->lastLook->scopeRef, form);
}

TEST_F(LookTest, AScopeOfAnEvictedLookOrAnotherWindowIsStale) {
  Json const first = look({{"windowId", 0x10}, {"includeImage", false}});
  std::string const form = (*find_outline_node(first["outline"], "Form"))["ref"];
  Json const stale = look_error("stale_ref", "Scope ref is stale or outside the target root");
  // The reference is still known here, but it belongs to window 0x10 and not to the window asked
  // for.
  EXPECT_EQ(look({{"windowId", 0x20}, {"scopeRef", form}, {"includeImage", false}}), stale);
  // Only a limited number of looks is kept. Eight more push out the first one, and its references
  // go with it although the window and its elements have not changed.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(look({{"windowId", 0x20}, {"includeImage", false}}).contains("error"));
  }
  EXPECT_EQ(look({{"windowId", 0x10}, {"scopeRef", form}, {"includeImage", false}}), stale);
  // The element gone from the window since: the reference is stale.
  Json const again = look({{"windowId", 0x10}, {"includeImage", false}});
  std::string const save = (*find_outline_node(again["outline"], "Save"))["ref"];
  // Only the window's own element remains. The look that issued the reference is still kept, so
  // the failure comes from searching the live tree and has a different message under the same
  // code.
  desktop.set_element_tree(0x10, {look_tree(10, 100, 50)[0]});
  EXPECT_EQ(look({{"windowId", 0x10}, {"scopeRef", save}, {"includeImage", false}}), look_error("stale_ref", "Element reference is stale"));
}

}  // namespace
}  // namespace pf
