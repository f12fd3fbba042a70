/*
 * Tests of parsing, numbering, storing and resolving references, plus the conversions that go with
 * them: image points to screen points, error texts to codes, records to parent maps and cache
 * keys. Most cases build small values in memory and compare whole results, error code included.
 * Looks enter a SharedHelperState through store_look and come back in two ways:
 * resolve_element_ref works on a state the caller has already locked, while resolve_scope takes
 * the shared object itself.
 */
#include "refs.h"

#include <gtest/gtest.h>

#include <thread>

namespace pf {
namespace {

// White space around the reference is dropped, ASCII or not, but none may stand between "@w" and
// the digits. One plus sign is tolerated. UINT64_MAX still parses, and the next number up gives
// nothing instead of wrapping to 0.
TEST(ParseWindowRef, AcceptsOnlyAnUnsignedNumberAfterAtW) {
  struct Case {
    char const* text;
    std::optional<std::uint64_t> number;
  } const cases[] = {
      {"@w12", 12},
      {" \t@w12\xE3\x80\x80", 12},
      {"@w+12", 12},
      {"@w18446744073709551615", UINT64_MAX},
      {"@w", std::nullopt},
      {"@w+", std::nullopt},
      {"@w-1", std::nullopt},
      {"@w 12", std::nullopt},
      {"@w++12", std::nullopt},
      {"@w12a", std::nullopt},
      {"@W12", std::nullopt},
      {"@w18446744073709551616", std::nullopt},
      {"window:7", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(parse_window_ref(c.text), c.number) << c.text;
  }
}

// Numbers start at 1 and follow first sight, not handle value: 0x500 gets 1 and 0x300 gets 2.
// Asking for 0x500 again uses up no number, so 0x700 gets 3.
TEST(ReferenceTables, NumbersHandlesInOrderOfFirstSightAndKeepsThem) {
  ReferenceTables tables = new_reference_tables();
  EXPECT_EQ(window_number_for_handle(tables, 0x500), 1U);
  EXPECT_EQ(window_number_for_handle(tables, 0x300), 2U);
  EXPECT_EQ(window_number_for_handle(tables, 0x500), 1U);
  EXPECT_EQ(window_number_for_handle(tables, 0x700), 3U);
  EXPECT_EQ(window_handle_for_ref(tables, 2), 0x300U);
  // Number 4 has not been handed out yet, so the reverse lookup has no handle for it.
  EXPECT_EQ(window_handle_for_ref(tables, 4), std::nullopt);
  EXPECT_EQ(tables.windowNumbers.at(0x700), 3U);
}

// Builds a look holding a single element whose automation id repeats the reference, so a test can
// tell from the resolved entry which reference it came from.
Look look_with(std::string const& ref) {
  Look look;
  look.elementRefs[ref] = ElementRefEntry{.automationId = ref};
  return look;
}

TEST(LookStore, KeepsTheLastEightLooksAndReportsEvictedOnesStale) {
  SharedHelperState shared;
  for (int i = 1; i <= 9; ++i) {
    auto const id = next_look_id(shared);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "look_" + std::to_string(i));
    ASSERT_TRUE(store_look(shared, *id, look_with("win:" + *id + ":@e1")));
  }
  // The lock is held from here to the end of the test. The checks below therefore use
  // resolve_element_ref, which takes the locked state, and not the calls that lock it themselves.
  auto state = shared.lock();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->looks.size(), 8U);
  EXPECT_EQ((*state)->lookOrder.front(), "look_2");
  // A missing look is reported as stale_look, which differs from the stale_ref below, where look_2
  // is still stored but does not hold the reference.
  EXPECT_EQ(resolve_element_ref(**state, "look_1", "win:look_1:@e1").error(),
            (HelperError{"Owning look is no longer available", HelperErrorCode::stale_look}));
  EXPECT_EQ(resolve_element_ref(**state, "look_2", "win:look_1:@e1").error(),
            (HelperError{"Element reference is stale", HelperErrorCode::stale_ref}));
  EXPECT_EQ(resolve_element_ref(**state, "look_2", "win:look_2:@e1")->automationId, "win:look_2:@e1");
}

// look_3 is the newest but lacks "@e1", so the search goes back to look_2 and finds pid 2. Naming
// a look restricts the search to it: the unknown look_9 gives nothing and does not fall back to
// another look.
TEST(LookStore, ScopeResolvesInTheNewestLookHoldingTheReference) {
  SharedHelperState shared;
  Look older = look_with("@e1");
  older.pid = 1;
  Look newer = look_with("@e1");
  newer.pid = 2;
  ASSERT_TRUE(store_look(shared, "look_1", older));
  ASSERT_TRUE(store_look(shared, "look_2", newer));
  ASSERT_TRUE(store_look(shared, "look_3", look_with("@e9")));
  EXPECT_EQ(resolve_scope(shared, "@e1", std::nullopt)->first.pid, 2U);
  EXPECT_EQ(resolve_scope(shared, "@e1", "look_1")->first.pid, 1U);
  EXPECT_EQ(resolve_scope(shared, "@e1", "look_9"), std::nullopt);
  EXPECT_EQ(resolve_scope(shared, "@e7", std::nullopt), std::nullopt);
}

TEST(HelperStateLock, APoisonedLockAnswersItsTextAndScopeGivesNothing) {
  SharedHelperState shared;
  ASSERT_TRUE(store_look(shared, "look_1", look_with("@e1")));
  // The exception unwinds through the lock guard, which is what poisons the state. It has to be
  // caught inside the thread, because an exception leaving a thread function ends the process. The
  // join makes sure the poisoning is done before the checks.
  std::thread([&] {
    try {
      auto lock = shared.lock();
      throw std::runtime_error("fault while holding the state");
    } catch (std::exception const&) {
    }
  }).join();
  EXPECT_EQ(next_look_id(shared).error(), (HelperError{"helper state lock poisoned", HelperErrorCode::internal_error}));
  EXPECT_EQ(store_look(shared, "look_2", Look{}).error().message, "helper state lock poisoned");
  // resolve_scope returns an optional, so a poisoned lock looks the same to its caller as a
  // reference that was not found.
  EXPECT_EQ(resolve_scope(shared, "@e1", std::nullopt), std::nullopt);
}

// Both axes scale by 2 here, so (400, 300) becomes 400 * 2 + 100 = 900 and 300 * 2 + 50 = 650.
// Points outside the image are clamped before scaling: -10 becomes 0 and 900 becomes 600, giving
// 100 and 1250. The far edge itself is allowed, so x = 800 maps to 1700.
TEST(LookPointToScreen, ScalesImagePointsOntoTheFrameAndClampsToItsEdges) {
  Look look;
  look.imageWidth = 800, look.imageHeight = 600;
  look.frameWidth = 1600, look.frameHeight = 1200;
  look.originX = 100, look.originY = 50;
  EXPECT_EQ(look_point_to_screen(look, 400, 300), (Json{{"x", 900.0}, {"y", 650.0}}));
  EXPECT_EQ(look_point_to_screen(look, -10, 900), (Json{{"x", 100.0}, {"y", 1250.0}}));
  EXPECT_EQ(look_point_value(look, Json{{"x", 800}, {"y", 0}}), (Json{{"x", 1700.0}, {"y", 50.0}}));
  EXPECT_EQ(look_point_value(look, Json{{"x", "1"}, {"y", 0}}), std::nullopt);
}

TEST(ElementHelpers, ErrorsRuntimeIdsAndParentMap) {
  EXPECT_EQ(classify_uia_error("Element reference is stale"), (HelperError{"Element reference is stale", HelperErrorCode::stale_ref}));
  // Staleness is recognised inside a longer message too, not just in the exact text above.
  EXPECT_EQ(classify_uia_error("FindAll: element is stale now").code, HelperErrorCode::stale_ref);
  EXPECT_EQ(classify_uia_error("SetValue: refused (0x80070005)"),
            (HelperError{"SetValue: refused (0x80070005)", HelperErrorCode::internal_error}));
  EXPECT_EQ(runtime_id_text({42, 1234, 5}), "42.1234.5");
  EXPECT_EQ(runtime_id_text({}), "");
  Json const records = Json::parse(R"([{"runtimeId":[42,1,5],"parentRuntimeId":[42,1]},{"runtimeId":[42,2]},
                                       {"runtimeId":[42,1,5],"parentRuntimeId":[42,9]},{"runtimeId":"x","parentRuntimeId":[1]}])");
  // Keys and values are the JSON text of the ids. The second record has no parent and the fourth
  // has an id that is not an array, so both are skipped. Of the two records for [42,1,5] the later
  // one wins.
  EXPECT_EQ(build_parent_map(records), (std::map<std::string, std::string>{{"[42,1,5]", "[42,9]"}}));
}

// A window id counts when it is an integer that fits a signed 64-bit number, 0 and negatives
// included. 9223372036854775808 is one too large and 7.0 is a float, so both records fall back to
// the key made of kind, title and rootRef. There a missing or non-string kind reads as "window",
// and other such fields as empty.
TEST(RootRecordKey, WindowIdElseKindTitleAndRootRef) {
  struct Case {
    char const* record;
    char const* key;
  } const cases[] = {
      {R"({"windowId":0})", "window:0"},
      {R"({"windowId":-5,"kind":"menu"})", "window:-5"},
      {R"({"windowId":9223372036854775807})", "window:9223372036854775807"},
      {R"({"windowId":9223372036854775808,"kind":"menu"})", "meta:menu::"},
      {R"({"windowId":7.0,"title":"T"})", "meta:window:T:"},
      {R"({"kind":"menu","title":"File","rootRef":"@w9"})", "meta:menu:File:@w9"},
      {R"({"kind":"menu"})", "meta:menu::"},
      {R"({"kind":3,"title":["x"]})", "meta:window::"},
      {R"({})", "meta:window::"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(root_record_key(Json::parse(c.record)), c.key) << c.record;
  }
}

}  // namespace
}  // namespace pf
