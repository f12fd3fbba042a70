#include "browser_location.h"

#include <chrono>

#include "input.h"
#include "roots.h"
#include "text.h"

namespace pf {

// How long the browser gets to move the focus into its location bar after Control+L. Without it a browser busy
// drawing (software rendering, a loaded machine) takes the first characters of the address as keys for the page,
// and the request answers "opened" for an address it never typed.
constexpr std::chrono::milliseconds kLocationBarFocusPause{250};

HelperResult<void> type_into_location_bar(Desktop& desktop, std::string_view url) {
  if (auto focused = press_ctrl_chord(desktop, kVirtualKeyL); !focused) {
    return focused;
  }
  desktop.clock().sleep_for(kLocationBarFocusPause);
  if (auto typed = type_unicode_text(desktop, url); !typed) {
    return typed;
  }
  return send_inputs(desktop, {InputEvent{.kind = InputEvent::Kind::keyboard, .virtualKey = kVirtualKeyReturn},
                               InputEvent{.kind = InputEvent::Kind::keyboard, .flags = input_flags::kKeyUp, .virtualKey = kVirtualKeyReturn}});
}

HelperResult<Json> open_browser_location(HelperContext& context, Json const& args) {
  return open_browser_location(context, decode_open_browser_location_args(args));
}

HelperResult<Json> open_browser_location(HelperContext& context, OpenBrowserLocationArgs const& args) {
  std::string const needle = unicode_lower(args.app_name.value_or(""));
  auto listing = list_roots(context, Json::object());
  if (!listing) {
    return std::unexpected(listing.error());
  }
  Json records = Json::array();
  if (auto const roots = listing->find("roots"); roots != listing->end() && roots->is_array()) {
    records = *roots;
  } else if (auto const windows = listing->find("windows"); windows != listing->end() && windows->is_array()) {
    records = *windows;
  }
  Json browsers = Json::array();
  for (Json& record : records) {
    if (record.is_object() && record.value("isBrowser", Json()) == Json(true)) {
      browsers.push_back(std::move(record));
    }
  }
  auto const window = find_window_by_app_name(browsers, needle);
  if (!window) {
    return helper_failure(HelperErrorCode::target_not_found,
                          "Target browser window was not found; refusing to type into the currently focused window");
  }
  std::int64_t handle = 0;
  if (auto const id = window->find("windowId"); id != window->end()) {
    handle = signed_value(*id).value_or(0);
  }
  auto const& url = args.url;
  if (!url) {
    return helper_failure(HelperErrorCode::invalid_request, "openBrowserLocation requires url");
  }

  // Held through focusing and typing, and released on every way out.
  auto guard = context.physical_input.acquire();
  if (!guard) {
    return std::unexpected(guard.error());
  }
  if (auto raised = ensure_foreground(context.desktop, static_cast<WindowHandle>(handle)); !raised) {
    return std::unexpected(raised.error());
  }
  if (auto typed = type_into_location_bar(context.desktop, *url); !typed) {
    return std::unexpected(typed.error());
  }
  return Json{{"opened", true}};
}

}  // namespace pf
