// The root delta on the simulated desktop, with the desktop changing while the helper waits.
#include "delta.h"
#include "sim_desktop.h"

#include <gtest/gtest.h>

#include <memory>

namespace pf {
namespace {

using std::chrono::milliseconds;

// Checks how the helper reports what happened to one process's windows between a first snapshot
// and the moment the desktop settles. A test calls start to lay out the desktop and save the
// snapshot and cursor, plants a change with on_first_pause, then calls settle, which waits and
// turns both snapshots and the recorded events into delta records. Planted changes run inside the
// simulated clock's sleep callback, so the desktop changes in the middle of the wait without a
// second thread. Desktop setters and recorded events are separate inputs: a test that uses only
// the setters exercises polling and snapshots.
constexpr std::uint32_t kApp = 10;
constexpr std::uint32_t kOther = 20;

SimWindow window(WindowHandle id, std::uint32_t pid, std::string title, std::string type = "") {
  return sim_window_from_json(Json{{"id", id}, {"pid", pid}, {"title", std::move(title)}, {"type", std::move(type)}});
}

struct DeltaTest : testing::Test {
  SimDesktop desktop;
  // Constructed from desktop, so it must stay declared after it.
  HelperContext context{desktop};
  RootSnapshot before;
  std::uint64_t cursor = 0;

  // The order counts: the snapshot has to see the new windows and foreground, and the cursor is
  // read last so that events recorded before this point stay outside the wait. It may be called
  // again in one test to begin a new round.
  void start(std::vector<SimWindow> windows, std::optional<WindowHandle> foreground) {
    desktop.set_windows(std::move(windows));
    desktop.set_foreground(foreground);
    before = snapshot_roots(context, kApp).value();
    cursor = context.changes.change_cursor();
  }
  // Runs `change` once, at the first pause of the wait.
  void on_first_pause(std::function<void()> change) {
    // Shared through a pointer because std::function can copy the lambda, and each copy must see
    // that the change has already run.
    auto done = std::make_shared<bool>(false);
    desktop.sim_clock().on_sleep([change = std::move(change), done](milliseconds) {
      // The flag is set before the change is called, so a change that pauses the clock itself
      // cannot start a second run.
      if (!*done) {
        *done = true;
        change();
      }
    });
  }
  // Adds only the event; the simulated window list stays as it is, so a test wanting both must
  // also call set_windows.
  void record(WindowChange change, SimWindow const& w) {
    context.changes.record(WindowEvent{change, w.handle, w.facts.pid, w.facts});
  }
  std::pair<SettleResult, Json> settle() {
    SettleResult settled = wait_for_root_delta(context, kApp, before, cursor).value();
    // Computed before settled is moved into the returned pair, because it reads the snapshot and
    // changes that the move hands over.
    Json delta = root_delta(before, settled.snapshot, kApp, settled.changes);
    return {std::move(settled), std::move(delta)};
  }
};

TEST_F(DeltaTest, NothingChangingEndsAtTheDeadlineWithAnEmptyDelta) {
  start({window(1, kApp, "main")}, 1);
  // A change of another process is no change for this one.
  record(WindowChange::appeared, window(8, kOther, "elsewhere"));
  // Puts the other process's event inside the range being read, so only the pid filter can keep it
  // out.
  cursor = 0;
  auto const [settled, delta] = settle();
  EXPECT_EQ(settled.source, "snapshot");
  EXPECT_TRUE(settled.changes.empty());
  EXPECT_TRUE(delta.empty());
  // Ten pauses of 30 ms make up the 300 ms deadline.
  milliseconds slept{};
  for (auto const pause : desktop.sim_clock().sleeps()) {
    EXPECT_EQ(pause, milliseconds(30));
    slept += pause;
  }
  EXPECT_EQ(slept, milliseconds(300));
}

TEST_F(DeltaTest, ADialogThatAppearsIsOneRootChangeWithItsRef) {
  start({window(1, kApp, "main")}, 1);
  SimWindow const dialog = window(2, kApp, "Save?", "dialog");
  on_first_pause([&] {
    desktop.set_windows({dialog, window(1, kApp, "main")});
    desktop.set_foreground(2);
    record(WindowChange::appeared, dialog);
    record(WindowChange::focused, dialog);
  });
  auto const [settled, delta] = settle();
  EXPECT_EQ(settled.source, "win-event+snapshot");
  EXPECT_EQ(settled.changes.size(), 2U);
  // The settle costs three 60 ms pauses after the change was seen.
  auto const sleeps = desktop.sim_clock().sleeps();
  // One polling pause, during which the dialog appears, plus the three settling pauses.
  ASSERT_EQ(sleeps.size(), 4U);
  EXPECT_EQ(std::vector(sleeps.begin() + 1, sleeps.end()), std::vector<milliseconds>(3, milliseconds(60)));
  // The window changes say the same as the root changes, so only the root changes remain.
  ASSERT_EQ(delta.size(), 2U);
  EXPECT_EQ(delta[0]["change"], "appeared");
  EXPECT_EQ(delta[0]["kind"], "dialog");
  EXPECT_EQ(delta[0]["title"], "Save?");
  EXPECT_EQ(delta[0]["pid"], kApp);
  EXPECT_EQ(delta[0]["isModal"], true);
  // Roots are keyed by window handle, so the dialog with handle 2 is found under "window:2".
  EXPECT_EQ(delta[0]["ref"], settled.snapshot.roots.at("window:2")["rootRef"]);
  EXPECT_EQ(delta[1]["change"], "focused");
  EXPECT_EQ(delta[1]["ref"], delta[0]["ref"]);
}

TEST_F(DeltaTest, APopupThatOpensAndClosesWithinTheWaitIsSeenOnlyThroughItsEvents) {
  start({window(1, kApp, "main")}, 1);
  SimWindow const popup = window(3, kApp, "", "menu");
  on_first_pause([&] {
    record(WindowChange::appeared, popup);
    // The close carries neither pid nor facts, so the pid and the menu kind in its record come
    // from the remembered appearance. The popup never enters the window list, so no root change
    // replaces these records and they carry no ref.
    context.changes.record(WindowEvent{WindowChange::closed, popup.handle, 0, {}});
  });
  auto const [settled, delta] = settle();
  EXPECT_EQ(settled.source, "win-event+snapshot");
  Json const menu = {{"kind", "menu"}, {"title", ""}, {"pid", kApp}, {"isModal", false},
                     {"metadata", {{"className", ""}, {"exStyle", 0}}}};
  Json appeared = menu;
  appeared["change"] = "appeared";
  Json closed = menu;
  closed["change"] = "closed";
  EXPECT_EQ(delta, (Json{appeared, closed}));
}

struct FocusCase {
  char const* name;
  std::optional<WindowHandle> foreground_after;
  char const* source;
  Json expected;  // [change, kind, pid] of each delta record
};

TEST_F(DeltaTest, ForegroundMovesAreReportedOnlyWhenTheyLeaveTheProcess) {
  // Focus inside the process is reported with kind "window"; focus that leaves it has kind "app"
  // and the new owner's pid, or 0 when no window is in front.
  Json const focused_own = Json::array({Json::array({"focused", "window", kApp})});
  std::vector<FocusCase> const cases = {
      {"to another process", 3, "win-poll", Json::array({Json::array({"focused", "app", kOther})})},
      // The foreground process stays the same, so polling sees no change; the settled snapshot still shows it.
      {"to another window of the process", 2, "snapshot", focused_own},
      {"to no window at all", std::nullopt, "win-poll", Json::array({Json::array({"focused", "app", 0})})},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SimWindow> const windows = {window(1, kApp, "main"), window(2, kApp, "second"), window(3, kOther, "other")};
    start(windows, 1);
    // Drops the previous case's hook, whose lambda refers to that pass's loop variable, before the
    // next one is installed.
    desktop.sim_clock().on_sleep(nullptr);
    on_first_pause([&] { desktop.set_foreground(c.foreground_after); });
    auto const [settled, delta] = settle();
    // Without window events the answer comes from polling alone.
    EXPECT_EQ(settled.source, c.source);
    Json summary = Json::array();
    for (Json const& record : delta) {
      summary.push_back(Json::array({record["change"], record["kind"], record["pid"]}));
    }
    EXPECT_EQ(summary, c.expected);
  }
}

TEST_F(DeltaTest, AClosedRootIsReportedAndARootThatStaysFocusedIsNot) {
  start({window(2, kApp, "dialog", "dialog"), window(1, kApp, "main")}, 1);
  // Window 1 is in front before and after, so the vanished dialog is the only difference to
  // report.
  on_first_pause([&] { desktop.set_windows({window(1, kApp, "main")}); });
  auto const [settled, delta] = settle();
  EXPECT_EQ(settled.source, "win-poll");
  ASSERT_EQ(delta.size(), 1U);
  EXPECT_EQ(delta[0]["change"], "closed");
  EXPECT_EQ(delta[0]["kind"], "dialog");
  // A closed root is missing from the settled snapshot, so its ref has to come from the one taken
  // before.
  EXPECT_EQ(delta[0]["ref"], before.roots.at("window:2")["rootRef"]);
}

TEST(RootDelta, WindowChangesDuplicatingAnEarlierRecordAreDropped) {
  // Empty snapshots on both sides give no root changes, which leaves only the comparison among the
  // window changes themselves.
  RootSnapshot const empty;
  Json const a = {{"change", "appeared"}, {"kind", "window"}, {"title", "x"}, {"pid", 10}, {"isModal", false}};
  Json b = a;
  b["isModal"] = true;  // not compared: a duplicate of a
  Json c = a;
  c.erase("title");  // missing on one side only: not a duplicate
  EXPECT_EQ(root_delta(empty, empty, 10, Json{a, b, c}), (Json{a, c}));
}

}  // namespace
}  // namespace pf
