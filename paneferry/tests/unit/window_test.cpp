/*
 * Tests of building the JSON record for one window and of bringing a window to the foreground. The
 * record tests pass WindowFacts straight to build_window_record and need no desktop. The
 * foreground tests use a simulated desktop that can ignore or refuse requests, and whose clock
 * records each wait, so retries can be counted.
 */
#include "sim_desktop.h"
#include "window.h"

#include <gtest/gtest.h>

namespace pf {
namespace {

// The type hint outranks the owner: a menu with an owner is still a menu, and an owner alone makes
// a popover. A dialog is modal without the 0x1 style bit, which makes other kinds modal, and its
// role stays "Window".
TEST(WindowRecord, KindRoleAndModalFollowTypeClassAndOwner) {
  struct Case {
    char const* name;
    WindowFacts facts;
    char const* kind;
    char const* role;
    bool modal;
  } const cases[] = {
      {"plain", {}, "window", "Window", false},
      {"modal plain", {.ex_style = 0x1}, "window", "Window", true},
      {"menu type", {.has_owner = true, .type_hint = WindowTypeHint::menu}, "menu", "Menu", false},
      {"modal menu", {.ex_style = 0x1, .type_hint = WindowTypeHint::menu}, "menu", "Menu", true},
      {"dialog type without owner or modal state", {.type_hint = WindowTypeHint::dialog}, "dialog", "Window", true},
      {"menu class", {.class_name = "#32768"}, "menu", "Menu", false},
      {"dialog class", {.class_name = "#32770"}, "dialog", "Window", true},
      {"owned", {.has_owner = true}, "popover", "Window", false},
  };
  for (auto const& c : cases) {
    // The last three arguments are the number used in the references, the z-order and whether the
    // window is focused.
    Json const record = build_window_record(0x42, c.facts, 3, 0, false);
    EXPECT_EQ(record["kind"], c.kind) << c.name;
    EXPECT_EQ(record["role"], c.role) << c.name;
    EXPECT_EQ(record["isModal"], c.modal) << c.name;
  }
}

// The app name loses each trailing ".exe", but just in lower case, so "CHROME.EXE" stays as it is.
// The browser family ignores case but removes one suffix, so "chrome.exe.exe" shows as "chrome"
// and still belongs to no family.
TEST(WindowRecord, AppNameAndBrowserFamilyReadTheImageNameDifferently) {
  struct Case {
    char const* image;
    char const* app_name;
    std::optional<std::string> family;
  } const cases[] = {
      {"chrome.exe", "chrome", "chrome"},
      {"CHROME.EXE", "CHROME.EXE", "chrome"},
      {"setup.exe.exe", "setup", std::nullopt},
      {"chrome.exe.exe", "chrome", std::nullopt},
      {"firefox-esr", "firefox-esr", "firefox"},
      {"chromium-browser", "chromium-browser", "chrome"},
      {"vivaldi-bin", "vivaldi-bin", "vivaldi"},
      {"Opera_GX.exe", "Opera_GX", "opera"},
      {"gedit", "gedit", std::nullopt},
      {"", "", std::nullopt},
  };
  for (auto const& c : cases) {
    Json const record = build_window_record(1, WindowFacts{.image_name = c.image}, 1, 0, false);
    EXPECT_EQ(record["appName"], c.app_name) << c.image;
    EXPECT_EQ(record["processName"], c.image) << c.image;
    EXPECT_EQ(record["isBrowser"], c.family.has_value()) << c.image;
    // An unknown family is an explicit null, so the key is present for non-browsers too.
    EXPECT_EQ(record["browserFamily"], c.family ? Json(*c.family) : Json(nullptr)) << c.image;
    EXPECT_EQ(record["metadata"]["browserFamily"], record["browserFamily"]) << c.image;
  }
}

// Compares the whole record, so adding, renaming or dropping a field fails here. The scale is 144
// / 96 = 1.5, and a minimized window is not on screen even though it is visible.
TEST(WindowRecord, CarriesTheFactsUnderTheirNames) {
  WindowFacts const facts{.visible = true, .title = "Notes", .class_name = "Gedit", .pid = 77, .image_name = "gedit",
                          .bounds = {10, -20, 300, 200}, .dpi = 144, .minimized = true, .ex_style = 0x1};
  Json const record = build_window_record(0x1c00007, facts, 5, 2, true);
  Json const bounds = {{"x", 10}, {"y", -20}, {"width", 300}, {"height", 200}};
  EXPECT_EQ(record, (Json{{"kind", "window"}, {"rootRef", "@w5"}, {"windowRef", "@w5"}, {"ref", "@w5"}, {"windowId", 0x1c00007},
                          {"title", "Notes"}, {"pid", 77}, {"appName", "gedit"}, {"processName", "gedit"}, {"role", "Window"},
                          {"subrole", "Gedit"}, {"zOrder", 2}, {"framePoints", bounds}, {"bounds", bounds}, {"scaleFactor", 1.5},
                          {"isFocused", true}, {"isMain", true}, {"isMinimized", true}, {"isOnscreen", false}, {"isModal", true},
                          {"metadata", {{"className", "Gedit"}, {"exStyle", 1}, {"isBrowser", false}, {"browserFamily", nullptr}}},
                          {"isBrowser", false}, {"browserFamily", nullptr}}));
  EXPECT_EQ(build_window_record(1, WindowFacts{}, 1, 0, false)["scaleFactor"], 1.0);
}

// Window 1 is in front and window 2 refuses to come forward. Keys in `extra` replace top-level
// keys of the fixture, so passing "windows" would replace the whole list.
SimDesktop two_windows(Json extra = Json::object()) {
  Json fixture = {{"windows", {{{"id", 1}, {"pid", 10}}, {{"id", 2}, {"pid", 20}, {"acceptsForeground", false}}}}, {"foreground", 1}};
  fixture.update(extra);
  return SimDesktop(fixture);
}

// Each of the four requests is followed by a wait, so the refusal comes after 80 simulated
// milliseconds.
TEST(EnsureForeground, AsksFourTimesTwentyMillisecondsApartThenRefuses) {
  SimDesktop desktop = two_windows();
  auto const result = ensure_foreground(desktop, 2);
  EXPECT_EQ(result.error(), (HelperError{"Windows refused to foreground the target; physical input was not sent",
                                         HelperErrorCode::target_not_found}));
  EXPECT_EQ(desktop.foreground_requests(), 4);
  EXPECT_EQ(desktop.sim_clock().sleeps(), std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(20)));
}

TEST(EnsureForeground, SucceedsAtOnceOrAsSoonAsTheWindowComesForward) {
  SimDesktop current = two_windows();
  EXPECT_TRUE(ensure_foreground(current, 1));
  // A window already in front is accepted without asking the desktop for anything.
  EXPECT_EQ(current.foreground_requests(), 0);

  // Two requests are ignored and the third takes effect. It too is followed by a wait before the
  // window is checked again, hence three sleeps for three requests.
  Json fixture = {{"windows", {{{"id", 1}}, {{"id", 3}}}}, {"foreground", 1}, {"ignoredForegroundRequests", 2}};
  SimDesktop slow(fixture);
  EXPECT_TRUE(ensure_foreground(slow, 3));
  EXPECT_EQ(slow.foreground_requests(), 3);
  EXPECT_EQ(slow.sim_clock().sleeps().size(), 3U);
}

TEST(ForegroundPid, NoneWithoutAForegroundWindowOrItsProcess) {
  SimDesktop desktop = two_windows();
  EXPECT_EQ(foreground_pid(desktop), 10U);
  desktop.set_foreground(std::nullopt);
  EXPECT_EQ(foreground_pid(desktop), std::nullopt);
  // No window has the handle 99, so there is a foreground handle but no process to report, and the
  // answer is none.
  desktop.set_foreground(99);
  EXPECT_EQ(foreground_pid(desktop), std::nullopt);
}

}  // namespace
}  // namespace pf
