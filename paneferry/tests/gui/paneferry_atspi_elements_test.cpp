// The AT-SPI element backend against our GTK test application under Xvfb with an accessibility bus.
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"

#include "outline.h"
#include "roots.h"
#include "test_paths.h"
#include "uia.h"
#include "x11_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;

// Before any other Xlib call of the process, the test's own included.
[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

Json const* by_id(std::vector<Json> const& records, std::string const& id) {
  for (Json const& r : records) {
    if (r["automationId"] == id) {
      return &r;
    }
  }
  return nullptr;
}

std::vector<std::int32_t> runtime_id_of(Json const& record) { return record["runtimeId"].get<std::vector<std::int32_t>>(); }

// Waits for the test application's window to be listed, then for its tree to hold the button: the application
// registers with the accessibility bus a little after its window maps. False when either never comes.
bool wait_for_tree(X11Desktop& desktop, HelperContext& context, Child const& app, WindowHandle& window,
                   std::vector<Json>& records) {
  return wait_until([&] {
    auto listing = list_roots(context, Json{{"pid", app.pid()}});
    if (!listing || (*listing)["roots"].empty()) {
      return false;
    }
    window = (*listing)["roots"][0]["windowId"].get<WindowHandle>();
    ReferenceTables tables = new_reference_tables();
    auto const ran = desktop.with_elements(window, [&](ElementSession& session) {
      records = extract_uia_tree(session, session.root(), tables).value_or(std::vector<Json>{});
    });
    return ran && by_id(records, "press-me") != nullptr;
  });
}

TEST(PaneferryAtspi, ExtractsAndOperatesOnTheTestApplication) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Elements"}, ChildOptions{.piped = true});
  ASSERT_FALSE(app.read_line("geometry press-me ").empty());

  WindowHandle window = 0;
  std::vector<Json> records;
  ASSERT_TRUE(wait_for_tree(desktop, context, app, window, records)) << "no accessible tree for the test application";

  // The rows scrolled out of the 300-row list's view are not walked: they take none of the record limit, so
  // nothing is cut and the list is not marked.
  EXPECT_LE(records.size(), 200U);
  ASSERT_NE(by_id(records, "rows"), nullptr);
  EXPECT_FALSE(by_id(records, "rows")->contains("truncated"));
  EXPECT_EQ(records.back()["role"], "scrollBar");
  // The scroll bar's parent, the scrolled window, can be scrolled: its bar is found by its orientation.
  auto const pane = std::ranges::find_if(records, [&](Json const& r) { return r["runtimeId"] == records.back()["parentRuntimeId"]; });
  ASSERT_NE(pane, records.end());
  EXPECT_EQ((*pane)["capabilities"]["canScroll"], true) << *pane;
  EXPECT_EQ(records[0]["role"], "window");
  EXPECT_EQ(records[0]["label"], "Paneferry Elements");
  struct Expected {
    char const* id;
    char const* role;
    char const* label;
  } const expected[] = {
      {"press-me", "button", "Press me"},
      {"check-remember", "checkbox", "Remember"},
      {"radio-a", "radio", "Option A"},
      {"entry-name", "edit", ""},
      {"entry-password", "edit", ""},
  };
  for (auto const& e : expected) {
    Json const* record = by_id(records, e.id);
    ASSERT_NE(record, nullptr) << e.id;
    EXPECT_EQ((*record)["role"], e.role) << *record;
    EXPECT_EQ((*record)["label"], e.label) << *record;
    EXPECT_EQ((*record)["runtimeId"][0], app.pid()) << *record;
  }
  Json const& button = *by_id(records, "press-me");
  Json const& check = *by_id(records, "check-remember");
  Json const& entry = *by_id(records, "entry-name");
  Json const& password = *by_id(records, "entry-password");
  EXPECT_EQ(button["capabilities"]["canPress"], true);
  EXPECT_EQ(entry["capabilities"]["canSetValue"], true);
  EXPECT_EQ(password["isPassword"], true);
  EXPECT_EQ(password["value"], "");

  // Operations find their element again by runtime id in a later session.
  auto const operate = [&](auto&& run) {
    ElementResult<void> ran = desktop.with_elements(window, [&](ElementSession& session) { run(session); });
    ASSERT_TRUE(ran) << ran.error();
  };
  operate([&](ElementSession& s) {
    auto const pressed = press_element(s, runtime_id_of(button), "press-me");
    ASSERT_TRUE(pressed) << pressed.error();
    EXPECT_EQ(pressed->kind, ElementPressKind::Invoke);
  });
  EXPECT_EQ(app.read_line("clicked "), "clicked press-me");

  operate([&](ElementSession& s) {
    auto const pressed = press_element(s, runtime_id_of(check), "check-remember");
    ASSERT_TRUE(pressed) << pressed.error();
    EXPECT_EQ(*pressed, (PressResult{ElementPressKind::Toggle, true}));
  });
  EXPECT_EQ(app.read_line("toggled check-remember"), "toggled check-remember 1");

  operate([&](ElementSession& s) {
    auto const set = set_element_value(s, runtime_id_of(entry), "entry-name", "Ada Lovelace");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->read_back, "Ada Lovelace");
    EXPECT_EQ(read_element_text(s, runtime_id_of(entry), "entry-name"), "Ada Lovelace");
  });

  // The records make an outline whose password entry shows no value.
  auto const outline = build_outline("@w1", "look_1", "window", Json{{"title", "Paneferry Elements"}}, records,
                                     OutlineGeometry{.image_width = 480, .image_height = 560, .frame_width = 480, .frame_height = 560});
  EXPECT_EQ(outline.element_refs.size(), records.size());
  EXPECT_EQ(outline.root["children"].size(), 1U);  // the window's own record holds everything
}

// A window whose program ends while its tree is being read answers as a window gone before the read, not
// with the part of its tree read before it went.
TEST(PaneferryAtspi, AWindowThatVanishesDuringTheWalkIsGone) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Vanishing"}, ChildOptions{.piped = true});
  ASSERT_FALSE(app.read_line("geometry press-me ").empty());
  WindowHandle window = 0;
  std::vector<Json> shown;
  ASSERT_TRUE(wait_for_tree(desktop, context, app, window, shown)) << "no accessible tree for the test application";

  ReferenceTables tables = new_reference_tables();
  std::optional<ElementResult<std::vector<Json>>> walked;
  auto const ran = desktop.with_elements(window, [&](ElementSession& session) {
    // The session is open on the window; its program ends before the tree is read.
    ::kill(app.pid(), SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(app.pid()), &info, WEXITED | WNOWAIT);
    walked.emplace(extract_uia_tree(session, session.root(), tables));
  });
  ASSERT_TRUE(walked.has_value());
  ASSERT_FALSE(ran.has_value()) << (*walked ? (*walked)->size() : 0) << " records";
  std::ostringstream expected;
  expected << "ElementFromHandle: no window 0x" << std::hex << window << " (0x00000000)";
  EXPECT_EQ(ran.error(), expected.str());
}

}  // namespace
}  // namespace pf
