/*
 * Runs tables of addresses through three decisions about a page: whether it belongs to the app,
 * what becomes of a navigation, and whether a permission is granted. The rows do not depend on
 * each other, and a failing row prints its input.
 */
#include "host/page_policy.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(PagePolicy, OnlyPagesOfTheAppOriginAreAppPages) {
  std::pair<char const*, bool> const cases[] = {
      {"app://localhost/index.html?thread=1", true},
      {"APP://localhost/", true},
      {"app://localhost", true},
      {"app://localhost:80/", false},
      {"app://localhost@evil.example/", false},
      {"app://evil.example/index.html", false},
      {"app:index.html", false},
      {"http://127.0.0.1:8080/", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto const& [uri, expected] : cases) {
    EXPECT_EQ(is_app_page(uri), expected) << uri;
  }
}

TEST(PagePolicy, NavigationsOfAnAppWindow) {
  using enum NavigationVerdict;
  struct Case {
    char const* target;
    bool link_followed;
    bool new_window;
    NavigationVerdict verdict;
  };
  // Rows are target, link_followed, new_window, verdict. The order matters because two
  // neighbouring bools can be swapped without a compile error.
  Case const cases[] = {
      {"app://localhost/index.html", false, false, Allow},
      {"app://localhost/index.html", true, true, Refuse},  // never a second window of the app page
      {"about:blank", false, false, Allow},
      {"about:srcdoc", false, false, Allow},
      {"http://127.0.0.1:9000/", false, false, Refuse},  // script, also during a gesture
      {"https://example.com/a", true, false, OpenExternally},
      {"HTTPS://example.com/a", true, true, OpenExternally},
      {"https://example.com/a", false, true, Refuse},  // window.open without a gesture
      {"http://127.0.0.1:9000/", true, false, OpenExternally},
      {"file:///etc/passwd", true, false, Refuse},
      {"javascript:alert(1)", true, false, Refuse},
      {"data:text/html,hi", true, false, Refuse},
      {"ftp://example.com/", true, false, Refuse},
      {"app://evil.example/", true, false, Refuse},
      {"", true, false, Refuse},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(decide_navigation(c.target, c.link_followed, c.new_window), c.verdict)
        << c.target << " link=" << c.link_followed << " new_window=" << c.new_window;
  }
}

// Both the kind and the page must qualify. The five refused kinds are asked for by the app page
// itself, so the kind alone explains the refusal. about:blank may be navigated to, yet gets no
// microphone.
TEST(PagePolicy, PermissionsByKindAndOrigin) {
  using enum PagePermission;
  struct Case {
    PagePermission permission;
    char const* page;
    bool allowed;
  };
  Case const cases[] = {
      {Microphone, "app://localhost/index.html", true},
      {Microphone, "http://127.0.0.1:9000/", false},
      {Microphone, "about:blank", false},
      {DeviceEnumeration, "app://localhost/index.html", true},
      {DeviceEnumeration, "https://example.com/", false},
      {Camera, "app://localhost/index.html", false},
      {Geolocation, "app://localhost/index.html", false},
      {Notifications, "app://localhost/index.html", false},
      {PointerLock, "app://localhost/index.html", false},
      {Other, "app://localhost/index.html", false},
  };
  for (Case const& c : cases) {
    // A scoped enum has no stream output of its own, so its number is printed.
    EXPECT_EQ(allow_page_permission(c.permission, c.page), c.allowed)
        << static_cast<int>(c.permission) << " " << c.page;
  }
}

}  // namespace
}  // namespace orv
