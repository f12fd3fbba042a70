#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/asset_source.h"

namespace orv {

// The document of the app page at `address` ("app://localhost/index.html?thread=…"), handed to the web view
// with the navigation itself so that the engine parses it at once instead of asking the app scheme for it
// first. The page's Content-Security-Policy header becomes a <meta> element at the start of its head, without
// the directives a <meta> policy cannot carry (they concern framing the page, and a window's top page is
// never framed; the scheme still answers every other request with the whole header).
// Empty when the address is not an app page, the asset is missing or not an HTML page with a policy and a
// head: the view then loads the address from the scheme as usual.
std::optional<std::string> app_page_document(AssetSource const& assets, std::string_view address);

}  // namespace orv
