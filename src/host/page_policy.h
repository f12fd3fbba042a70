#pragma once

#include <string_view>

namespace orv {

// The origin of the application's own pages.
inline constexpr std::string_view kAppPageOrigin = "app://localhost";

// Whether an address is a page of the application (the app scheme): only such pages get events and may call.
bool is_app_page(std::string_view uri);

// What an app window does with a navigation its page asks for.
enum class NavigationVerdict {
  Allow,           // a page of the app scheme, or an empty frame (about:blank, about:srcdoc)
  Refuse,          // anything else
  OpenExternally,  // refused here; an http or https link that was followed goes to the system opener
};

// `link_followed`: the navigation comes from a link being clicked (also one with a target, which asks for a
// new window). Script that navigates or opens windows itself is refused without opening anything. New windows
// follow the same rule, except that an app page never opens in a second window of its own: `new_window`
// refuses what Allow would let through.
NavigationVerdict decide_navigation(std::string_view target, bool link_followed, bool new_window);

// A permission that a page asks for.
enum class PagePermission {
  Microphone,
  Camera,  // also a request for camera and microphone together, and screen capture
  DeviceEnumeration,
  Geolocation,
  Notifications,
  PointerLock,
  Other,
};

// The microphone and the device list are granted to the app's own pages only; everything else is denied.
// `page_uri` is the address of the page that asks.
bool allow_page_permission(PagePermission permission, std::string_view page_uri);

}  // namespace orv
