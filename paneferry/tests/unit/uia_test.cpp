/*
 * Tests of reading and operating UI element trees, run against simulated sessions instead of a
 * real desktop. A tree is a vector of SimElement in which the position is the element id and
 * `parent` is the position of the parent. Extraction turns a tree into JSON records and draws
 * reference numbers from a ReferenceTables, while the other operations find their target again by
 * runtime id, with the automation id as a second way. Errors are plain texts, many starting with
 * the name of the step that failed, and classify_uia_error later derives a code from them.
 */
#include "sim_desktop.h"
#include "sim_elements.h"
#include "uia.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

using Rid = std::vector<std::int32_t>;

// A root window at (0,0,400,300) and `children` plain panes below it, each with runtime id [1, i + 1].
std::vector<SimElement> flat_tree(std::size_t children) {
  // The extra element is the root at position 0, so child i sits at position i and its runtime id
  // ends in i. Tests rely on this when they compare ids.
  std::vector<SimElement> tree(children + 1);
  tree[0].runtime_id = Rid{1, 0};
  tree[0].role = "window";
  tree[0].rect = ElementRect{0, 0, 400, 300};
  // Children keep the default role and rectangle, which are enough to earn a record. A test that
  // wants an element skipped has to change one of its fields.
  for (std::size_t i = 1; i <= children; ++i) {
    tree[i].parent = 0;
    tree[i].runtime_id = Rid{1, static_cast<std::int32_t>(i)};
  }
  return tree;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. On failure it yields an empty list, so callers should assert the size before
// indexing. The error text is read just when the expectation fails, since it exists in that case
// alone.
std::vector<Json> extract(SimElementSession& session, ReferenceTables& tables) {
  auto records = extract_uia_tree(session, session.root(), tables);
  EXPECT_TRUE(records.has_value()) << records.error();
  return records.value_or(std::vector<Json>{});
}

TEST(ExtractUiaTree, RecordsCarryPropertiesCapabilitiesAndNumbersFromTheTables) {
  auto tree = flat_tree(3);
  tree[1] = SimElement{.parent = 0, .runtime_id = Rid{1, 1}, .role = "edit", .name = "Name", .automation_id = "name-entry",
                       .class_name = "GtkEntry", .rect = ElementRect{10, 20, 110, 50}, .focusable = true,
                       .patterns = {ElementPattern::value, ElementPattern::text}, .value = "Ada", .read_only = true};
  tree[2] = SimElement{.parent = 0, .runtime_id = Rid{1, 2}, .role = "checkbox",
                       .patterns = {ElementPattern::toggle}};
  // A default action made of nothing but white space counts as no action, so the legacy pattern
  // does not make this button pressable.
  tree[3] = SimElement{.parent = 0, .runtime_id = Rid{1, 3}, .role = "button",
                       .patterns = {ElementPattern::legacy}, .default_action = " \t"};
  SimElementSession session(tree);
  ReferenceTables tables = new_reference_tables();
  // Starting at 7 shows that numbers continue from the tables and do not restart with each
  // extraction: four elements take @e7 to @e10 and leave 11 as the next.
  tables.nextElementNumber = 7;
  auto const records = extract(session, tables);
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0]["ref"], "@e7");
  // The root has no parent, which is written as an empty array so that the field keeps its type.
  EXPECT_EQ(records[0]["parentRuntimeId"], Json::array());
  Json const& edit = records[1];
  EXPECT_EQ(edit["ref"], "@e8");
  EXPECT_EQ(edit["role"], "edit");
  EXPECT_EQ(edit["label"], "Name");
  EXPECT_EQ(edit["automationId"], "name-entry");
  EXPECT_EQ(edit["className"], "GtkEntry");
  EXPECT_EQ(edit["value"], "Ada");
  EXPECT_EQ(edit["runtimeId"], Json({1, 1}));
  EXPECT_EQ(edit["parentRuntimeId"], Json({1, 0}));
  // The rectangle holds edges and the record holds a size: 110 - 10 = 100 wide and 50 - 20 = 30
  // high.
  EXPECT_EQ(edit["bounds"], Json({{"x", 10}, {"y", 20}, {"width", 100}, {"height", 30}}));
  // A Text pattern makes the value settable even though the Value pattern is read-only.
  EXPECT_EQ(edit["capabilities"]["canSetValue"], true);
  EXPECT_EQ(edit["capabilities"]["canPress"], false);
  EXPECT_EQ(edit["capabilities"]["isKeyboardFocusable"], true);
  EXPECT_EQ(records[2]["capabilities"]["canPress"], true);   // Toggle alone
  EXPECT_EQ(records[2]["capabilities"]["canInvoke"], false);
  EXPECT_EQ(records[2]["capabilities"]["canSetValue"], false);
  EXPECT_EQ(records[3]["capabilities"]["canPress"], false);  // a blank default action
  EXPECT_EQ(tables.nextElementNumber, 11U);
  EXPECT_EQ(tables.elementNumbers.size(), 4U);
  // The mark is left out altogether when nothing was cut, so readers test for the key.
  EXPECT_FALSE(edit.contains("truncated"));
}

// Five of the six children are dropped, each for a different reason. The sixth gets @e2 right
// after the root, because a dropped element uses up no number, and the next number is 3.
TEST(ExtractUiaTree, HiddenSizelessAndUntypedElementsGetNoRecordAndNoNumber) {
  auto tree = flat_tree(6);
  tree[1].rect = ElementRect{5, 5, 5, 40};    // zero width
  tree[2].rect = ElementRect{5, 5, 40, 5};    // zero height
  tree[3].offscreen = true;
  tree[4].role = std::nullopt;                // type unreadable
  tree[5].rect = std::nullopt;                // bounds unreadable
  SimElementSession session(tree);
  ReferenceTables tables = new_reference_tables();
  auto const records = extract(session, tables);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1]["runtimeId"], Json({1, 6}));
  EXPECT_EQ(records[1]["ref"], "@e2");
  EXPECT_EQ(tables.nextElementNumber, 3U);
}

TEST(ExtractUiaTree, WhatIsNotShownTakesNoneOfTheBudget) {
  // A menu bar item with a closed menu of 400 items (not shown), then the text view the window shows.
  std::vector<SimElement> tree = flat_tree(0);
  // Positions matter here: 0 is the root, 1 this item, 2 the closed menu, 3 to 402 its entries and
  // 403 the document.
  tree.push_back(SimElement{.parent = 0, .runtime_id = Rid{1, 1}, .role = "menuItem", .name = "File"});
  tree.push_back(SimElement{.parent = 1, .runtime_id = Rid{1, 2}, .role = "unknown", .offscreen = true});
  for (int i = 0; i < 400; ++i) {
    // The items themselves say they are shown, as some toolkits do: the closed menu hides them.
    tree.push_back(SimElement{.parent = 2, .runtime_id = Rid{1, static_cast<std::int32_t>(tree.size())}, .role = "menuItem"});
  }
  // This element comes after the 400 menu entries. If they counted towards the limit of 200, the
  // walk would stop before reaching it.
  tree.push_back(SimElement{.parent = 0, .runtime_id = Rid{1, 9999}, .role = "document", .name = "text view"});
  SimElementSession session(tree);
  ReferenceTables tables = new_reference_tables();
  auto const records = extract(session, tables);
  // The root, the File item and the document remain. The entries are missing because their parent
  // is hidden, even though they are not marked offscreen themselves.
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[2]["label"], "text view");
  // Hidden elements do not count as left out, so their absence must not set the mark either.
  for (Json const& r : records) {
    EXPECT_FALSE(r.contains("truncated")) << r;
  }
  // The walk from a hidden element itself still reads it and what lies under it.
  auto const scoped = extract_uia_tree(session, 2, tables);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->size(), 199U);  // the first 200 walked, less the hidden menu itself
}

// Checks both sides of the limit of 200 records. The root counts towards it, so flat_tree(199)
// just fits and flat_tree(200) is one too many.
TEST(ExtractUiaTree, TruncationMarksOnlyWhenElementsAreLeftOut) {
  // 200 elements in all: nothing is left out.
  {
    SimElementSession session(flat_tree(199));
    ReferenceTables tables = new_reference_tables();
    auto const records = extract(session, tables);
    EXPECT_EQ(records.size(), 200U);
    for (Json const& r : records) {
      EXPECT_FALSE(r.contains("truncated"));
    }
  }
  // 201: the one left out is a child of the root, which is marked.
  {
    SimElementSession session(flat_tree(200));
    ReferenceTables tables = new_reference_tables();
    auto const records = extract(session, tables);
    ASSERT_EQ(records.size(), 200U);
    EXPECT_EQ(records[0]["truncated"], true);
    // The mark goes to the parent whose children are incomplete, not to the records beside the
    // missing one.
    EXPECT_FALSE(records[1].contains("truncated"));
  }
}

TEST(ExtractUiaTree, LookAheadMarksTheRecordedAncestorsOfLeftOutElements) {
  // A root with a list (record 1) of 150 rows, then a second list of 1149 rows: 1301 elements.
  std::vector<SimElement> tree(1);
  tree[0].runtime_id = Rid{9, 0};
  // Appends a child and returns its position. The size is read before the element is added, so the
  // last part of the runtime id equals that position.
  auto add = [&](std::size_t parent) {
    tree.push_back(SimElement{.parent = parent, .runtime_id = Rid{9, static_cast<std::int32_t>(tree.size())}});
    return tree.size() - 1;
  };
  std::size_t const first = add(0);
  for (int i = 0; i < 150; ++i) add(first);
  // The root is 0, the first list 1 and its rows 2 to 151, so this list lands at 152.
  std::size_t const second = add(0);
  for (int i = 0; i < 1148; ++i) add(second);
  // The sum is 1 root, 1 list, 150 rows, 1 list and 1148 rows. That is beyond both limits the test
  // needs, 200 records and 1200 elements looked at.
  ASSERT_EQ(tree.size(), 1301U);
  SimElementSession session(tree);
  ReferenceTables tables = new_reference_tables();
  auto const records = extract(session, tables);
  ASSERT_EQ(records.size(), 200U);
  // The second list is a record (index 152) whose rows from 200 on were left out; the first list is complete.
  EXPECT_EQ(records[152]["runtimeId"], Json({9, 152}));
  EXPECT_EQ(records[152]["truncated"], true);
  EXPECT_FALSE(records[1].contains("truncated"));
  // More than 1200 elements: the root is marked even though no look-ahead element is its direct child.
  EXPECT_EQ(records[0]["truncated"], true);

  // The same shape with 1200 elements leaves the root alone.
  tree.resize(1200);
  SimElementSession smaller(tree);
  // New tables keep the numbering of this run apart from the first one.
  ReferenceTables fresh = new_reference_tables();
  auto const fewer = extract(smaller, fresh);
  EXPECT_FALSE(fewer[0].contains("truncated"));
  EXPECT_EQ(fewer[152]["truncated"], true);
}

TEST(FindElementByRuntimeId, TriesTheRootThenTheAutomationIdThenTheWalk) {
  auto tree = flat_tree(4);
  tree[2].automation_id = "save";
  tree[3].automation_id = "save";
  tree[4].automation_id = "other";
  // `walks` is the expected number of full tree searches. The root check and the automation id
  // lookup cost none, so a case with 0 was settled before the walk. Element 2 is the first one
  // called "save", so finding element 3 by its runtime id still takes a walk, and when the runtime
  // id matches nothing the answer falls back to element 2.
  struct Case {
    char const* name;
    Rid runtime_id;
    std::string automation_id;
    std::optional<ElementId> found;
    std::size_t walks;
  } const cases[] = {
      {"the root", {1, 0}, "", 0, 0},
      {"by runtime id", {1, 4}, "", 4, 1},
      {"changed runtime id, automation id falls back to the first", {7, 7}, "save", 2, 1},
      {"automation id hit with the right runtime id", {1, 3}, "save", 3, 1},
      {"empty runtime id takes the first automation id hit", {}, "other", 4, 0},
      {"nothing matches", {7, 7}, "", std::nullopt, 1},
      {"empty runtime id and automation id", {}, "", std::nullopt, 1},
  };
  for (auto const& c : cases) {
    // A new session for each case starts the search counter at zero.
    SimElementSession session(tree);
    auto const found = find_element_by_runtime_id(session, c.runtime_id, c.automation_id);
    // Tests whether an element is expected at all. The root has id 0 but is still a present value,
    // so it takes this branch.
    if (c.found) {
      ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
      EXPECT_EQ(*found, *c.found) << c.name;
    } else {
      ASSERT_FALSE(found.has_value()) << c.name;
      EXPECT_EQ(found.error(), "Element reference is stale");
      // The code is derived from the wording alone, so changing this text would also change how
      // callers see the failure.
      EXPECT_EQ(classify_uia_error(found.error()).code, HelperErrorCode::stale_ref);
    }
    EXPECT_EQ(session.find_all_calls(), c.walks) << c.name;
  }
}

// Element 3 is a child of 1 and lies inside it, while element 2 stands apart. The hit counts when
// it is the target, lies below it or lies above it in the tree. Elements 2 and 3 share the root as
// an ancestor, but neither is above the other, so that pair is a miss.
TEST(HitTestElement, MatchesTheTargetItsDescendantsAndItsAncestors) {
  auto tree = flat_tree(2);
  tree[1].rect = ElementRect{10, 10, 100, 100};
  tree.push_back(SimElement{.parent = 1, .runtime_id = Rid{1, 3}, .rect = ElementRect{20, 20, 40, 40}});
  tree[2].rect = ElementRect{200, 200, 250, 250};
  SimElementSession session(tree);
  EXPECT_EQ(hit_test_element(session, {1, 1}, "", 15.4, 15.5), true);   // the target itself
  EXPECT_EQ(hit_test_element(session, {1, 1}, "", 30, 30), true);       // a child of the target
  EXPECT_EQ(hit_test_element(session, {1, 3}, "", 15, 15), true);       // the target lies inside the hit
  EXPECT_EQ(hit_test_element(session, {1, 1}, "", 210, 210), false);    // a sibling
  EXPECT_EQ(hit_test_element(session, {1, 3}, "", 210, 210), false);
  // A point with no element under it is an error, not a miss. The coordinates are also far beyond
  // the range of a 32-bit integer.
  auto const outside = hit_test_element(session, {1, 1}, "", 1e12, -1e12);
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(outside.error().starts_with("ElementFromPoint: "));
  EXPECT_EQ(hit_test_element(session, {5, 5}, "", 30, 30).error(), "Element reference is stale");
}

TEST(PressElement, TakesTheFirstPatternInOrder) {
  std::vector<SimElement> tree(1);
  // Gives each element its own position as runtime id, so {c.id} below addresses it directly and
  // the numbers in the call log match.
  auto add = [&](std::set<ElementPattern> patterns, std::string action = {}) {
    tree.push_back(SimElement{.parent = 0, .runtime_id = Rid{static_cast<std::int32_t>(tree.size())},
                              .patterns = std::move(patterns), .default_action = std::move(action)});
  };
  add({ElementPattern::invoke, ElementPattern::toggle});                  // 1 button with both
  add({ElementPattern::toggle});                                          // 2 check box
  add({ElementPattern::selection_item});                                  // 3 select that does not stick
  add({ElementPattern::expand_collapse});                                 // 4
  add({ElementPattern::legacy}, "click");                                 // 5
  add({ElementPattern::legacy}, "  ");                                    // 6
  add({});                                                                // 7
  // The press still reports Select, but with false as its flag: the flag tells the state after the
  // press, not whether the call went through.
  tree[3].select_sticks = false;
  tree[2].toggle = ToggleState::indeterminate;                            // toggles to off
  SimElementSession session(tree);
  struct Case {
    std::int32_t id;
    PressResult result;
  } const cases[] = {
      {1, {ElementPressKind::Invoke, false}},
      {2, {ElementPressKind::Toggle, false}},
      {2, {ElementPressKind::Toggle, true}},
      {3, {ElementPressKind::Select, false}},
      {4, {ElementPressKind::Expand, false}},
      {5, {ElementPressKind::DefaultAction, false}},
      {6, {ElementPressKind::None, false}},
      {7, {ElementPressKind::None, false}},
  };
  // All cases share one session, so their order counts: the first press of element 2 turns the
  // indeterminate box off and the second turns it on.
  for (auto const& c : cases) {
    auto const pressed = press_element(session, {c.id}, "");
    ASSERT_TRUE(pressed.has_value()) << c.id;
    EXPECT_EQ(*pressed, c.result) << c.id;
  }
  // Element 1 offers both invoke and toggle, but just the invoke is logged. Elements 6 and 7 leave
  // no entry, because a None result means nothing was called.
  EXPECT_EQ(session.calls(), (std::vector<std::string>{"invoke 1", "toggle 2", "toggle 2", "select 3", "expand 4",
                                                        "defaultAction 5"}));
  // A pattern that fails ends the press with an error named after that pattern. Element 1 also has
  // toggle, but it is not tried instead.
  session.elements()[1].fail = "Access denied (0x80070005)";
  EXPECT_EQ(press_element(session, {1}, "").error(), "Invoke: Access denied (0x80070005)");
}

TEST(ElementOperations, ScrollSetValueFocusBoundsAndText) {
  std::vector<SimElement> tree(1);
  tree[0].runtime_id = Rid{0};
  tree.push_back(SimElement{.parent = 0, .runtime_id = Rid{1}, .patterns = {ElementPattern::scroll}});
  tree.push_back(SimElement{.parent = 0, .runtime_id = Rid{2}, .name = "Entry", .rect = ElementRect{5, 6, 25, 16},
                            .patterns = {ElementPattern::value}, .value = "old"});
  tree.push_back(SimElement{.parent = 0, .runtime_id = Rid{3}, .name = "Label", .text = ""});
  SimElementSession session(tree);

  // Compare with the log below: a delta of 0 is sent as 2, the positive 250 as 4 and the negative
  // -0.5 as 1. The small fraction still counts as movement and is not rounded down to 0.
  EXPECT_EQ(scroll_element(session, {1}, "", 0, 250), ScrollOutcome::scrolled);
  EXPECT_EQ(scroll_element(session, {1}, "", -0.5, 0), ScrollOutcome::scrolled);
  EXPECT_EQ(scroll_element(session, {2}, "", 0, 1), ScrollOutcome::no_scroll_pattern);
  EXPECT_EQ(session.calls(), (std::vector<std::string>{"scroll 1 2 4", "scroll 1 1 2"}));

  EXPECT_EQ(set_element_value(session, {2}, "", "new")->read_back, "new");
  // From here on the element accepts a write without applying it. read_back is the value found
  // afterwards, so a caller sees "new" and can tell that "newer" did not arrive.
  session.elements()[2].ignores_writes = true;
  EXPECT_EQ(set_element_value(session, {2}, "", "newer")->read_back, "new");
  // Element 3 was given no Value pattern. The call still succeeds, but there is no value to read
  // back.
  EXPECT_EQ(set_element_value(session, {3}, "", "x")->read_back, std::nullopt);
  // The same failure text gets a different prefix from each operation. It stays set for the rest
  // of the test, yet reading bounds and text below still works.
  session.elements()[2].fail = "busy";
  EXPECT_EQ(set_element_value(session, {2}, "", "x").error(), "SetValue: busy");
  EXPECT_EQ(focus_element(session, {2}, "").error(), "SetFocus: busy");

  auto const bounds = element_bounds(session, {2}, "");
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->runtime_id, Rid{2});
  // Position and size come from the edges 5, 6, 25, 16: the width is 25 - 5 = 20 and the height is
  // 16 - 6 = 10.
  EXPECT_EQ((std::array{bounds->x, bounds->y, bounds->width, bounds->height}), (std::array{5.0, 6.0, 20.0, 10.0}));

  // The value is preferred over the name "Entry", and it is still "new" because neither later
  // write took effect.
  EXPECT_EQ(read_element_text(session, {2}, ""), "new");
  EXPECT_EQ(read_element_text(session, {3}, ""), "Label");  // empty text and no value: the name
}

TEST(SimDesktopElements, OperationsReachTheWindowsTreeAndPersistAcrossSessions) {
  SimDesktop desktop;
  auto tree = flat_tree(1);
  tree[1].patterns = {ElementPattern::toggle};
  desktop.set_element_tree(0x10, tree);
  // Without a tree for the window the callback must not run, and the failure comes back as a
  // value.
  auto const missing = desktop.with_elements(0x20, [](ElementSession&) { FAIL() << "no tree to run on"; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("ElementFromHandle: "));
  // Each pass opens a session of its own. The second press turns the toggle off again, which shows
  // that the change was kept in the desktop and not in the first session.
  for (bool const on : {true, false}) {
    ASSERT_TRUE(desktop.with_elements(0x10, [&](ElementSession& session) {
      EXPECT_EQ(press_element(session, {1, 1}, ""), (PressResult{ElementPressKind::Toggle, on}));
    }));
  }
}

}  // namespace
}  // namespace pf
