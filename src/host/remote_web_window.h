#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace orv {

// A window that shows remote pages (a third party's login) in a web view of its own: an ephemeral data
// store, no bridge script, no command handler, no events. The core drives it through this face; the GTK
// backend builds it.

enum class PageLoadEvent { Started, Finished };
enum class NavigationPolicy { Allow, Cancel };
enum class CookieSameSite { None, Lax, Strict };

// A session cookie (no expiry) for the window's own cookie store.
struct RemoteCookie {
  std::string name;
  std::string value;
  std::string domain;  // a host: the cookie goes to that host only
  std::string path = "/";
  bool secure = true;
  bool http_only = true;
  CookieSameSite same_site = CookieSameSite::Lax;
};

// Called on the main thread, with the address concerned.
struct RemoteWindowHandlers {
  // Every navigation of the window, the loads it is asked to make included (redirects too).
  std::function<NavigationPolicy(std::string const& address)> on_navigation;
  // A page asks for a new window; the new window is always refused.
  std::function<void(std::string const& address)> on_new_window;
  std::function<void(std::string const& address, PageLoadEvent event)> on_page_load;
};

// Safe to call from any thread (the backend carries the work to the main thread). Once the window is gone,
// every call fails.
class RemoteWebWindow {
 public:
  virtual ~RemoteWebWindow() = default;

  // Returns once the window's cookie store holds the cookie.
  virtual Status set_cookie(RemoteCookie const& cookie) = 0;
  virtual Status load(std::string const& address) = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status close() = 0;
};

}  // namespace orv
