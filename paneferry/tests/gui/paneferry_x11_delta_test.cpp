// The window-event thread and the root delta against the X11 backend, with the test application changing
// its windows on cue over its standard input. Each case runs in its own Xvfb (see tests/CMakeLists.txt).
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"
#include "window_manager.h"

#include "delta.h"
#include "sim_desktop.h"
#include "test_paths.h"
#include "x11_desktop.h"
#include "x11_window_events.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;
using testing_support::window_manager_announced;

[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

Json only(Json const& records, std::string const& change) {
  Json out = Json::array();
  for (Json const& record : records) {
    if (record["change"] == change) {
      out.push_back(record);
    }
  }
  return out;
}

std::optional<WindowHandle> focused_root(RootSnapshot const& snapshot) {
  for (auto const& [key, root] : snapshot.roots) {
    if (root["isFocused"] == true) {
      return root["windowId"].get<WindowHandle>();
    }
  }
  return std::nullopt;
}

// The answer of the simulated desktop to the same change: the same windows before and after, with the focus
// where the real desktop put it.
Json simulated_dialog_delta(RootSnapshot const& real_before, RootSnapshot const& real_after) {
  auto sim = [](Json const& root) {
    return sim_window_from_json(Json{{"id", root["windowId"]}, {"pid", 10}, {"title", root["title"]},
                                     {"class", root["subrole"]}, {"type", root["kind"] == "dialog" ? "dialog" : ""}});
  };
  SimDesktop desktop;
  HelperContext context(desktop);
  std::vector<SimWindow> windows;
  for (auto const& [key, root] : real_before.roots) {
    windows.push_back(sim(root));
  }
  desktop.set_windows(windows);
  desktop.set_foreground(focused_root(real_before));
  RootSnapshot const before = snapshot_roots(context, 10).value();
  for (auto const& [key, root] : real_after.roots) {
    if (!real_before.roots.contains(key)) {
      windows.insert(windows.begin(), sim(root));
    }
  }
  desktop.set_windows(windows);
  desktop.set_foreground(focused_root(real_after));
  RootSnapshot const after = snapshot_roots(context, 10).value();
  return root_delta(before, after, 10, Json::array());
}

void check_delta(bool with_window_manager) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  WindowEventThread const window_events(desktop, context.changes);
  ASSERT_TRUE(window_events.listening());
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Delta"}, ChildOptions{.env = {"NO_AT_BRIDGE=1"}, .piped = true});
  ASSERT_EQ(app.read_line("ready"), "ready");
  RootSnapshot before;
  ASSERT_TRUE(wait_until([&] {
    auto snapshot = snapshot_roots(context, app.pid());
    before = snapshot ? *snapshot : RootSnapshot{};
    return before.roots.size() == 1;
  })) << "the test application's window was not listed";
  // Let the start-up changes of the main window pass before the cursor is taken.
  std::this_thread::sleep_for(300ms);

  // A dialog opening is a root that appeared; its window change says the same and is dropped.
  std::uint64_t cursor = context.changes.change_cursor();
  ASSERT_TRUE(app.command("open-dialog"));
  auto settled = wait_for_root_delta(context, app.pid(), before, cursor);
  ASSERT_TRUE(settled) << settled.error().message;
  if (settled->snapshot.roots.size() == 1) {
    // A loaded machine may show the dialog after the 300 ms window: wait for it, as a second action would.
    ASSERT_TRUE(wait_until([&] {
      settled = wait_for_root_delta(context, app.pid(), before, cursor);
      return settled && settled->snapshot.roots.size() == 2;
    }));
  }
  EXPECT_EQ(settled->source, "win-event+snapshot");
  Json const delta = root_delta(before, settled->snapshot, app.pid(), settled->changes);
  Json const appeared = only(delta, "appeared");
  ASSERT_EQ(appeared.size(), 1U) << delta;
  EXPECT_EQ(appeared[0]["kind"], "dialog");
  EXPECT_EQ(appeared[0]["title"], "Paneferry Dialog");
  EXPECT_EQ(appeared[0]["isModal"], true);
  EXPECT_EQ(appeared[0]["pid"], app.pid());
  EXPECT_TRUE(appeared[0]["ref"].get<std::string>().starts_with("@w")) << appeared[0];
  // The same change on the simulated desktop gives the same root changes, pid aside (the focus included, which
  // the window manager gives the dialog and a bare server leaves where it was).
  Json real_roots = Json::array();
  for (Json record : delta) {
    if (record.contains("ref")) {
      record["pid"] = 10;
      record.erase("ref");
      record.erase("metadata");
      real_roots.push_back(record);
    }
  }
  Json simulated = simulated_dialog_delta(before, settled->snapshot);
  for (Json& record : simulated) {
    record.erase("ref");
    record.erase("metadata");
  }
  EXPECT_EQ(real_roots, simulated);

  // A popup shown and destroyed within the wait changes no snapshot; only the event thread saw it.
  RootSnapshot const with_dialog = settled->snapshot;
  cursor = context.changes.change_cursor();
  ASSERT_TRUE(app.command("flash-popup"));
  Json changes;
  ASSERT_TRUE(wait_until([&] {
    changes = context.changes.changes_since(cursor, app.pid());
    return !only(changes, "closed").empty();
  }, 10s)) << changes;
  Json const flashed = Json{only(changes, "appeared").at(0), only(changes, "closed").at(0)};
  for (Json const& record : flashed) {
    EXPECT_EQ(record["kind"], "menu") << record;
    EXPECT_EQ(record["title"], "Paneferry Flash") << record;
  }
  auto const after_flash = wait_for_root_delta(context, app.pid(), with_dialog, cursor);
  ASSERT_TRUE(after_flash);
  EXPECT_EQ(after_flash->source, "win-event+snapshot");
  EXPECT_EQ(after_flash->snapshot.roots.size(), 2U);

  // Closing the dialog reports what it was when it appeared.
  cursor = context.changes.change_cursor();
  ASSERT_TRUE(app.command("close-dialog"));
  ASSERT_TRUE(wait_until([&] { return !only(context.changes.changes_since(cursor, app.pid()), "closed").empty(); }, 10s));
  Json const closed = only(context.changes.changes_since(cursor, app.pid()), "closed");
  EXPECT_EQ(closed[0]["kind"], "dialog");
  EXPECT_EQ(closed[0]["title"], "Paneferry Dialog");

  if (!with_window_manager) {
    return;  // minimizing is the window manager's work
  }
  // Minimizing hides nothing: no "closed" for the main window.
  std::this_thread::sleep_for(300ms);
  cursor = context.changes.change_cursor();
  ASSERT_TRUE(app.command("iconify"));
  ASSERT_TRUE(wait_until([&] {
    auto snapshot = snapshot_roots(context, app.pid());
    return snapshot && snapshot->roots.size() == 1 && snapshot->roots.begin()->second["isMinimized"] == true;
  }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(only(context.changes.changes_since(cursor, app.pid()), "closed"), Json::array());
}

TEST(PaneferryX11Delta, BareXServer) {
  ASSERT_FALSE(window_manager_announced());
  check_delta(false);
}

TEST(PaneferryX11Delta, UnderOpenbox) {
  Child openbox({"openbox", "--sm-disable"}, ChildOptions{.env = {"NO_AT_BRIDGE=1"}});
  ASSERT_TRUE(wait_until(window_manager_announced)) << "openbox did not start";
  check_delta(true);
}

}  // namespace
}  // namespace pf
