// The window change store fed with synthetic events, as the window-event thread feeds it.
#include "changes.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

// Feeds a WindowChangeStore hand-made events and checks the JSON records it hands back. Each test
// builds its own store, calls record in the order the events would arrive, then reads with
// changes_since(cursor, pid), change_cursor and tracks. That order matters, since a closing window
// is described by what its earlier appearance left in the store. The helper below always writes
// its title argument into the facts, so a title already set there is lost, even to the empty
// default.
WindowEvent event(WindowChange change, WindowHandle window, std::uint32_t pid, std::string title = "", WindowFacts facts = {}) {
  facts.title = std::move(title);
  return WindowEvent{change, window, pid, facts};
}

TEST(WindowChangeStore, NumbersChangesFromOneAndKeepsTheNewest256) {
  WindowChangeStore store;
  EXPECT_EQ(store.change_cursor(), 0U);
  // One event more than the store keeps: number 1 (title t1) drops out while the cursor still
  // counts to 257. The titles carry the numbers, so front and back show which change went.
  for (int i = 1; i <= 257; ++i) {
    store.record(event(WindowChange::focused, 100, 7, "t" + std::to_string(i)));
  }
  EXPECT_EQ(store.change_cursor(), 257U);
  Json const all = store.changes_since(0, 7);
  ASSERT_EQ(all.size(), 256U);
  EXPECT_EQ(all.front()["title"], "t2");
  EXPECT_EQ(all.back()["title"], "t257");
  // A cursor equal to a change's number leaves that change out.
  Json const last = store.changes_since(256, 7);
  ASSERT_EQ(last.size(), 1U);
  EXPECT_EQ(last[0]["title"], "t257");
  EXPECT_TRUE(store.changes_since(257, 7).empty());
}

TEST(WindowChangeStore, ReadsOnlyTheChangesOfTheAskedProcess) {
  WindowChangeStore store;
  store.record(event(WindowChange::appeared, 1, 10, "mine"));
  store.record(event(WindowChange::appeared, 2, 20, "theirs"));
  store.record(event(WindowChange::closed, 1, 10));
  Json const mine = store.changes_since(0, 10);
  ASSERT_EQ(mine.size(), 2U);
  EXPECT_EQ(mine[0]["change"], "appeared");
  EXPECT_EQ(mine[1]["change"], "closed");
  EXPECT_EQ(store.changes_since(0, 20).size(), 1U);
  EXPECT_TRUE(store.changes_since(0, 30).empty());
}

TEST(WindowChangeStore, AClosingWindowReportsWhatItsAppearanceLeftOrTheMinimalRecord) {
  WindowChangeStore store;
  WindowFacts dialog;
  dialog.class_name = "Zenity";
  dialog.type_hint = WindowTypeHint::dialog;
  store.record(event(WindowChange::appeared, 5, 10, "Save?", dialog));
  // The destroyed window answers no pid: the remembered one stands in for it.
  store.record(event(WindowChange::closed, 5, 0));
  // Window 6 never appeared, but its event names pid 10, which is enough to record a close with
  // default fields and empty metadata.
  store.record(event(WindowChange::closed, 6, 10));
  // Never seen and no pid: nothing to attribute it to.
  store.record(event(WindowChange::closed, 7, 0));
  // Four events were sent; the close of window 7 is dropped and uses up no number.
  EXPECT_EQ(store.change_cursor(), 3U);
  Json const expected_dialog = {{"kind", "dialog"}, {"title", "Save?"}, {"pid", 10}, {"isModal", true},
                                {"metadata", {{"className", "Zenity"}, {"exStyle", 0}}}};
  Json appeared = expected_dialog;
  appeared["change"] = "appeared";
  Json closed = expected_dialog;
  closed["change"] = "closed";
  Json const minimal = {{"change", "closed"}, {"kind", "window"}, {"title", ""}, {"pid", 10}, {"isModal", false},
                        {"metadata", Json::object()}};
  EXPECT_EQ(store.changes_since(0, 10), (Json{appeared, closed, minimal}));
  EXPECT_FALSE(store.tracks(5));
}

TEST(WindowChangeStore, HideThenShowClosesAndReappearsTheWindow) {
  WindowChangeStore store;
  store.record(event(WindowChange::appeared, 9, 10, "a"));
  store.record(event(WindowChange::closed, 9, 10));
  EXPECT_FALSE(store.tracks(9));
  store.record(event(WindowChange::appeared, 9, 10, "b"));
  EXPECT_TRUE(store.tracks(9));
  Json const changes = store.changes_since(0, 10);
  ASSERT_EQ(changes.size(), 3U);
  EXPECT_EQ(changes[1]["change"], "closed");
  // The close event itself has an empty title, so "a" can only come from the remembered
  // appearance.
  EXPECT_EQ(changes[1]["title"], "a");
  EXPECT_EQ(changes[2]["change"], "appeared");
  EXPECT_EQ(changes[2]["title"], "b");
}

TEST(WindowChangeStore, IgnoresEventsWithoutAWindowOrAProcess) {
  WindowChangeStore store;
  store.record(event(WindowChange::appeared, 0, 10));
  // Unlike a close of a known window, there is no remembered pid for window 3 to fall back on.
  store.record(event(WindowChange::focused, 3, 0));
  EXPECT_EQ(store.change_cursor(), 0U);
  EXPECT_FALSE(store.tracks(3));
}

}  // namespace
}  // namespace pf
