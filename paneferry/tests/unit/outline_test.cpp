/*
 * Checks the way from flat element snapshots to the nested outline of a look. Each snapshot
 * becomes a node with a rectangle in image space, and its reference is entered in a table that
 * keeps the data for finding the element again. The nodes are then linked through runtime ids and
 * parent ids under a root node for the window, with a limit on depth. The last test covers the
 * step that makes a scope element the root of an outline already built.
 */
#include "outline.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pf {
namespace {

// An empty parent id makes the record top-level. The bounds are a fixed 10 by 10, so a test can
// read the scale from the resulting width.
Json snapshot(std::string ref, Json runtime_id, Json parent_id = Json::array()) {
  return Json{{"ref", std::move(ref)}, {"role", "pane"}, {"runtimeId", std::move(runtime_id)},
              {"parentRuntimeId", std::move(parent_id)}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}};
}

TEST(BuildElementRecord, ConvertsSnapshotsAndRegistersTheirReferences) {
  std::map<std::string, ElementRefEntry> refs;
  // The context only points to refs, so the map must outlive it; the records built below all
  // register in this one table.
  RecordContext context{.origin_x = 100, .origin_y = 50, .scale_x = 0.5, .scale_y = 0.5, .look_id = "look_3",
                        .root_record = {{"subrole", "GtkWindow"}, {"windowId", 4242}}, .element_refs = &refs};

  // The runtime id mixes kinds on purpose: 4294967295 wraps to -1 as a 32-bit integer, and "x" and
  // 1.5 are dropped, which leaves 5.-1.-1.
  Json password = {{"ref", "@e1"}, {"role", "edit"}, {"label", "Password"}, {"value", "hunter2"}, {"isPassword", true},
                   {"className", "GtkEntry"}, {"automationId", "pw"},
                   {"bounds", {{"x", 300}, {"y", 250}, {"width", 40}, {"height", 20}}},
                   {"runtimeId", {5, -1, 4294967295ULL, "x", 1.5}},
                   {"capabilities", {{"canInvoke", true}, {"canSetValue", true}, {"isKeyboardFocusable", true}}}};
  ElementLink const link = build_element_record(context, password);
  Json const& node = link.node;
  EXPECT_EQ(link.key, "5.-1.-1");
  EXPECT_EQ(node["ref"], "win:look_3:@e1");
  EXPECT_EQ(node["value"], "");
  EXPECT_EQ(node["isTextInput"], true);
  EXPECT_EQ(node["subrole"], "GtkEntry");
  EXPECT_EQ(node["description"], "GtkEntry");
  EXPECT_EQ(node["identifier"], "pw");
  EXPECT_EQ(node["canPress"], true);  // from canInvoke when canPress is absent
  EXPECT_EQ(node["canFocus"], true);
  // Origin first, then scale: (300 - 100) * 0.5 = 100, (250 - 50) * 0.5 = 100, and 40 by 20
  // becomes 20 by 10.
  Json const rect = {{"x", 100.0}, {"y", 100.0}, {"w", 20.0}, {"h", 10.0}};
  EXPECT_EQ(node["rect"], rect);
  // The password's value is blanked, so the label takes its place as the text.
  EXPECT_EQ(node["text"], Json::array({{{"string", "Password"}, {"confidence", 1}, {"rect", rect}}}));
  // Searching the whole serialized node catches the password in whichever member it might turn up.
  EXPECT_EQ(node.dump().find("hunter2"), std::string::npos);
  ElementRefEntry const& entry = refs.at("win:look_3:@e1");
  EXPECT_EQ(entry.runtimeId, (std::vector<std::int32_t>{5, -1, -1}));
  EXPECT_EQ(entry.classPair, "GtkEntry GtkWindow");
  EXPECT_EQ(entry.windowId, 4242);
  // The reference table keeps the unscaled screen bounds, unlike the node.
  EXPECT_EQ((std::array{entry.x, entry.y, entry.width, entry.height}), (std::array{300.0, 250.0, 40.0, 20.0}));
  EXPECT_TRUE(entry.isPassword);

  // Missing bounds count as position 0, 0 and size 1 by 1, which gives (0 - 100) * 0.5 = -50, (0 -
  // 50) * 0.5 = -25 and a size of 0.5. When both value and label are present, the value is the
  // text.
  struct Case {
    char const* name;
    Json snapshot;
    char const* key;
    Json expected;
  } const cases[] = {
      {"no value nor label", {{"ref", "@e2"}}, "text", Json::array()},
      {"capital Edit is no text input", {{"role", "Edit"}}, "isTextInput", false},
      {"a role that is no text", {{"role", 3}}, "role", "unknown"},
      {"width 0 counts as 1", {{"bounds", {{"x", 100}, {"y", 50}, {"width", 0}, {"height", 4}}}}, "rect",
       {{"x", 0.0}, {"y", 0.0}, {"w", 0.5}, {"h", 2.0}}},
      {"value shows as text", {{"value", "42"}, {"label", "Answer"}}, "text",
       Json::array({{{"string", "42"}, {"confidence", 1}, {"rect", {{"x", -50.0}, {"y", -25.0}, {"w", 0.5}, {"h", 0.5}}}}})},
      {"no ref", {{"label", "x"}}, "ref", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(build_element_record(context, c.snapshot).node[c.key], c.expected) << c.name;
  }
  EXPECT_EQ(refs.size(), 2U);  // the record without a ref registers nothing

  // Registering the same reference again replaces its entry and adds none.
  build_element_record(context, Json{{"ref", "@e2"}, {"automationId", "later"}});
  EXPECT_EQ(refs.size(), 2U);
  EXPECT_EQ(refs.at("win:look_3:@e2").automationId, "later");
}

TEST(BuildOutline, LinksByRuntimeIdAndTitlesTheRoot) {
  // The image is twice the frame in both directions, so every scale below is 2.
  OutlineGeometry const geometry{.image_width = 800, .image_height = 600, .frame_width = 400, .frame_height = 300};
  // With no title in the record the kind supplies one; a title in the record wins.
  auto const empty = build_outline("@w1", "look_1", "menu", Json::object(), {}, geometry);
  EXPECT_EQ(empty.root["children"], Json::array());
  EXPECT_EQ(empty.root["title"], "Menu");
  EXPECT_EQ(empty.root["role"], "Window");
  EXPECT_EQ(empty.root["rect"], Json({{"x", 0}, {"y", 0}, {"w", 800.0}, {"h", 600.0}}));
  EXPECT_EQ(build_outline("@w1", "look_1", "window", Json::object(), {}, geometry).root["title"], "Window");
  EXPECT_EQ(build_outline("@w1", "look_1", "menu", Json{{"title", "Files"}}, {}, geometry).root["title"], "Files");

  // Two records with id [1]: the child naming [1] joins the later one. [3] names itself and is top-level.
  std::vector<Json> const records = {snapshot("@e1", {1}), snapshot("@e2", {1}), snapshot("@e3", {2}, {1}),
                                     snapshot("@e4", {3}, {3}), snapshot("@e5", Json::array(), {9})};
  auto const outline = build_outline("@w1", "look_1", "window", Json{{"isFocused", true}}, records, geometry);
  Json const& top = outline.root["children"];
  // Of the five records only @e3 is nested. @e5 names a parent [9] that no record has, so it stays
  // at the top instead of being lost.
  ASSERT_EQ(top.size(), 4U);
  EXPECT_EQ(top[0]["ref"], "win:look_1:@e1");
  EXPECT_EQ(top[0]["children"], Json::array());
  EXPECT_EQ(top[1]["ref"], "win:look_1:@e2");
  ASSERT_EQ(top[1]["children"].size(), 1U);
  EXPECT_EQ(top[1]["children"][0]["ref"], "win:look_1:@e3");
  EXPECT_EQ(top[2]["ref"], "win:look_1:@e4");
  EXPECT_EQ(top[3]["ref"], "win:look_1:@e5");
  EXPECT_EQ(outline.root["focused"], true);
  // Sharing a runtime id does not merge references: @e1 and @e2 both keep theirs.
  EXPECT_EQ(outline.element_refs.size(), 5U);
  EXPECT_EQ(top[1]["rect"]["w"], 20.0);  // scaled by image / frame
}

TEST(BuildOutline, CutsNestingBelowDepth64) {
  std::vector<Json> chain;
  for (int i = 0; i < 70; ++i) {
    // Record i has the id i + 1 and the parent i, so the 70 records form a single line.
    chain.push_back(snapshot(fmt::format("@e{}", i + 1), Json::array({i + 1}), i == 0 ? Json::array() : Json::array({i})));
  }
  auto const outline = build_outline("@w1", "look_1", "window", Json::object(), chain, OutlineGeometry{});
  Json const* node = &outline.root["children"][0];
  // Starting from @e1, 64 steps down lead to @e65. It is the last node kept and is marked as
  // truncated; @e66 to @e70 do not appear below it.
  for (int depth = 1; depth < 65; ++depth) {
    ASSERT_EQ((*node)["truncated"], false) << depth;
    ASSERT_EQ((*node)["children"].size(), 1U) << depth;
    node = &(*node)["children"][0];
  }
  EXPECT_EQ((*node)["ref"], "win:look_1:@e65");
  EXPECT_EQ((*node)["truncated"], true);
  EXPECT_EQ((*node)["children"], Json::array());
}

TEST(PromoteScope, TheFirstChildCarriesTheScopeAndTakesItsSiblings) {
  Json const a = {{"ref", "a"}, {"children", Json::array({{{"ref", "a1"}}})}};
  Json const b = {{"ref", "b"}, {"children", Json::array()}};
  Json const root = {{"ref", "@w1"}, {"truncated", true}, {"children", Json::array({a, b})}};
  // The first child a takes the scope's reference and becomes the root. Its own child a1 comes
  // first, followed by its former sibling b.
  Json const promoted = promote_scope(root, "win:look_1:@e4");
  EXPECT_EQ(promoted["ref"], "win:look_1:@e4");
  EXPECT_EQ(promoted["children"], Json::array({{{"ref", "a1"}}, b}));

  // With no child to promote, the root itself takes the reference and its truncated mark is
  // cleared.
  Json const alone = promote_scope(Json{{"ref", "@w1"}, {"truncated", true}, {"children", Json::array()}}, "s");
  EXPECT_EQ(alone, Json({{"ref", "s"}, {"truncated", false}, {"children", Json::array()}}));
}

}  // namespace
}  // namespace pf
