/*
 * Turns the facts a Desktop reports into JSON window records and brings windows to the foreground.
 * A listing goes from handles to facts to a number in the reference tables to a record, and
 * focusing by ref goes back from that number to the handle, so it needs the tables that numbered
 * the window. Both focusing paths believe only what the desktop then shows as its foreground
 * window, but one fails when that does not change and the other reports it as data.
 */
#include "window.h"

#include "text.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace pf {
namespace {

// With four tries of 20 ms each, ensure_foreground sleeps 80 ms in total before it gives up.
constexpr int kForegroundTries = 4;
constexpr std::chrono::milliseconds kForegroundPause{20};
// How long focusWindow watches for the window it asked for to become the active one.
constexpr std::chrono::milliseconds kFocusWait{1000};
constexpr std::chrono::milliseconds kFocusPoll{20};

// Stems are compared with a lower-cased name that has lost its ".exe", so an entry must be lower
// case and without the suffix. Several stems may share a family: "msedge" and "edge" both give
// "edge".
struct BrowserStem {
  std::string_view stem;
  std::string_view family;
};

// The stems of the design plus the names the same browsers' programs have on this platform.
constexpr std::array<BrowserStem, 14> kBrowserStems = {{
    {"chrome", "chrome"},   {"chromium", "chrome"},      {"chromium-browser", "chrome"},
    {"msedge", "edge"},     {"edge", "edge"},            {"brave", "brave"},
    {"brave-browser", "brave"}, {"firefox", "firefox"},  {"firefox-esr", "firefox"},
    {"vivaldi", "vivaldi"}, {"vivaldi-bin", "vivaldi"},  {"opera", "opera"},
    {"opera_gx", "opera"},  {"", ""},
}};

}  // namespace

// The whole stem has to match, not a prefix: "Chrome.EXE" becomes "chrome" and is found, while
// "chrome-helper" gives none.
std::optional<std::string> browser_family_for_image(std::string_view image_name) {
  std::string stem = ascii_lower(image_name);
  // One suffix is removed here, while app_name_for_image removes them all: "chrome.exe.exe" has
  // the app name "chrome" but no browser family.
  if (stem.ends_with(".exe")) {
    stem.resize(stem.size() - 4);
  }
  for (auto const& entry : kBrowserStems) {
    // Entries with an empty stem are passed over, so a window whose image name is unknown is not
    // taken for a browser.
    if (!entry.stem.empty() && entry.stem == stem) {
      return std::string(entry.family);
    }
  }
  return std::nullopt;
}

std::string app_name_for_image(std::string_view image_name) {
  while (image_name.ends_with(".exe")) {
    image_name.remove_suffix(4);
  }
  return std::string(image_name);
}

Json build_window_record(WindowHandle handle, WindowFacts const& facts, std::uint64_t window_number, std::uint64_t z_order,
                         bool is_focused) {
  // Bit 0x1 is the one X11Desktop::window_facts sets for a window in the modal state.
  bool const style_modal = (facts.ex_style & 0x1U) != 0;
  std::string kind = "window";
  bool is_modal = style_modal;
  // The order decides: a menu or dialog usually has an owner too, and testing the owner first
  // would make it a popover. The class names are those Windows gives its menus and dialogs; the
  // type hint serves platforms without them. A dialog counts as modal even when the style bit is
  // clear, while the other kinds keep what the bit says.
  if (facts.class_name == "#32768" || facts.type_hint == WindowTypeHint::menu) {
    kind = "menu";
  } else if (facts.class_name == "#32770" || facts.type_hint == WindowTypeHint::dialog) {
    kind = "dialog";
    is_modal = true;
  } else if (facts.has_owner) {
    kind = "popover";
  }
  auto const family = browser_family_for_image(facts.image_name);
  Json const family_value = family ? Json(*family) : Json(nullptr);
  Json const bounds = {{"x", facts.bounds.x}, {"y", facts.bounds.y}, {"width", facts.bounds.width}, {"height", facts.bounds.height}};
  std::string const ref = fmt::format("@w{}", window_number);
  // A dpi of 144 gives a scaleFactor of 144 / 96 = 1.5, and an unknown dpi of 0 gives 1.0. Several
  // values appear under more than one key (the ref, the bounds, the browser fields), so a change
  // to one has to reach its twins.
  return Json{
      {"kind", kind},
      {"rootRef", ref},
      {"windowRef", ref},
      {"ref", ref},
      {"windowId", static_cast<std::int64_t>(handle)},
      {"title", facts.title},
      {"pid", facts.pid},
      {"appName", app_name_for_image(facts.image_name)},
      {"processName", facts.image_name},
      {"role", kind == "menu" ? "Menu" : "Window"},
      {"subrole", facts.class_name},
      {"zOrder", z_order},
      {"framePoints", bounds},
      {"bounds", bounds},
      {"scaleFactor", facts.dpi > 0 ? facts.dpi / 96.0 : 1.0},
      {"isFocused", is_focused},
      {"isMain", is_focused},
      {"isMinimized", facts.minimized},
      {"isOnscreen", !facts.minimized},
      {"isModal", is_modal},
      {"metadata",
       {{"className", facts.class_name}, {"exStyle", facts.ex_style}, {"isBrowser", family.has_value()}, {"browserFamily", family_value}}},
      {"isBrowser", family.has_value()},
      {"browserFamily", family_value},
  };
}

HelperResult<Json> enumerate_windows(Desktop& desktop, StateIdCounter& state_ids, ReferenceTables& tables,
                                     std::optional<std::uint32_t> pid_filter) {
  auto handles = desktop.top_level_windows();
  if (!handles) {
    return std::unexpected(handles.error());
  }
  // Read once before the loop, so all records are judged against the same foreground window; with
  // none, no record is focused.
  std::optional<WindowHandle> const foreground = desktop.foreground_window();
  Json windows = Json::array();
  for (WindowHandle const handle : *handles) {
    WindowFacts const facts = desktop.window_facts(handle);
    // Filtering comes before numbering, so windows left out of the listing take no number from the
    // tables.
    if (!facts.visible || (pid_filter && facts.pid != *pid_filter)) {
      continue;
    }
    std::uint64_t const number = window_number_for_handle(tables, handle);
    // The size before the append is the z-order, which keeps it dense: of three handles with the
    // middle one hidden, the others get 0 and 1.
    windows.push_back(build_window_record(handle, facts, number, windows.size(), foreground == handle));
  }
  // fetch_add gives the value before the increment, so a counter at 5 yields "w-5" and listings
  // running at once get different ids. A listing that failed above uses up no id.
  std::uint64_t const state_id = state_ids.fetch_add(1);
  return Json{{"stateId", fmt::format("w-{}", state_id)}, {"windows", windows}, {"roots", windows}};
}

std::optional<std::uint32_t> foreground_pid(Desktop& desktop) {
  auto const window = desktop.foreground_window();
  if (!window) {
    return std::nullopt;
  }
  auto const pid = desktop.window_pid(*window);
  // A pid of 0 means unknown, so it is turned into none and callers need no check of their own.
  if (!pid || *pid == 0) {
    return std::nullopt;
  }
  return pid;
}

// A gate for physical input: success means the window was seen in the foreground, though nothing
// holds it there afterwards.
HelperResult<void> ensure_foreground(Desktop& desktop, WindowHandle window) {
  if (desktop.foreground_window() == window) {
    return {};
  }
  // The answer to the request is ignored on purpose; only the foreground window read after the
  // pause counts.
  for (int attempt = 0; attempt < kForegroundTries; ++attempt) {
    (void)desktop.request_foreground(window);
    desktop.clock().sleep_for(kForegroundPause);
    if (desktop.foreground_window() == window) {
      return {};
    }
  }
  return helper_failure(HelperErrorCode::target_not_found, "Windows refused to foreground the target; physical input was not sent");
}

// Only an unknown number is an error. A window that has closed or does not come forward gives a
// normal result with `focused` false.
HelperResult<Json> focus_window_ref(Desktop& desktop, ReferenceTables const& tables, std::uint64_t number) {
  auto const handle = window_handle_for_ref(tables, number);
  if (!handle) {
    return helper_failure(HelperErrorCode::target_not_found, fmt::format("Window ref '@w{}' not found", number));
  }
  // A window that has closed is focused by nobody, whatever the desktop's active window still names (a
  // window manager can leave a closed window there for a while). A request the window manager accepts says
  // nothing yet either (under EWMH it is a message to the root, which never fails): focused is what the
  // desktop shows within a short wait.
  WindowFacts const facts = desktop.window_facts(*handle);
  // Both tests are needed: a hidden window that still has a pid exists and may be focused, and so
  // may a visible one that names no pid.
  if (!facts.visible && facts.pid == 0) {
    return Json{{"focused", false}, {"alreadyFocused", false}};
  }
  if (desktop.foreground_window() == *handle) {
    return Json{{"focused", true}, {"alreadyFocused", true}};
  }
  bool focused = false;
  // A refused request skips the wait and reports `focused` false at once.
  if (desktop.request_foreground(*handle)) {
    Clock& clock = desktop.clock();
    auto const deadline = clock.now() + kFocusWait;
    for (;;) {
      // Looking before testing the deadline gives at least one look, and a last one after the
      // final sleep.
      if (desktop.foreground_window() == *handle) {
        focused = true;
        break;
      }
      if (clock.now() >= deadline) {
        break;
      }
      clock.sleep_for(kFocusPoll);
    }
  }
  return Json{{"focused", focused}, {"alreadyFocused", false}};
}

}  // namespace pf
