/*
 * Decides which addresses belong to the application and, from that, which navigations and
 * permission requests are let through. Both decisions rest on is_app_page, and whatever no rule
 * names is refused.
 */
#include "host/page_policy.h"

#include "host/bridge_script.h"

namespace orv {
namespace {

// The scheme in lower case, as a URL parser would read it; empty when there is none.
std::string_view scheme_of(std::string_view uri, std::string& storage) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return {};
  }
  storage.clear();
  for (char c : uri.substr(0, colon)) {
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool const other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !other) {
      return {};
    }
    storage.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  // The view points into storage, so the caller's string must outlive it.
  return storage;
}

}  // namespace

bool is_app_page(std::string_view uri) {
  std::string scheme;
  // Lowercasing keeps the length, so size() + 1 skips the scheme and its colon in the original
  // address too: "app:page" fails here.
  if (scheme_of(uri, scheme) != "app" || !uri.substr(scheme.size() + 1).starts_with("//")) {
    return false;
  }
  // The scheme alone is not enough; the origin has to match as well.
  return origin_of(uri) == kAppPageOrigin;
}

NavigationVerdict decide_navigation(std::string_view target, bool link_followed, bool new_window) {
  std::string storage;
  std::string_view const scheme = scheme_of(target, storage);
  // The about: addresses are compared exactly, so "about:blank#x" is refused.
  if (!new_window && (is_app_page(target) || target == "about:blank" || target == "about:srcdoc")) {
    return NavigationVerdict::Allow;
  }
  if (link_followed && (scheme == "http" || scheme == "https")) {
    return NavigationVerdict::OpenExternally;
  }
  return NavigationVerdict::Refuse;
}

bool allow_page_permission(PagePermission permission, std::string_view page_uri) {
  switch (permission) {
    case PagePermission::Microphone:
    case PagePermission::DeviceEnumeration:
      return is_app_page(page_uri);
    case PagePermission::Camera:
    case PagePermission::Geolocation:
    case PagePermission::Notifications:
    case PagePermission::PointerLock:
    case PagePermission::Other:
      return false;
  }
  // Reached only by a value outside the enumeration, which is denied too.
  return false;
}

}  // namespace orv
