#pragma once

#include "helper.h"
#include "requests.h"

#include <string_view>

namespace pf {

inline constexpr std::uint16_t kVirtualKeyL = 0x4C;
inline constexpr std::uint16_t kVirtualKeyReturn = 0x0D;

// Control+L, the URL as Unicode input, Enter; no pauses and no check that the location bar took it.
HelperResult<void> type_into_location_bar(Desktop& desktop, std::string_view url);

// The `openBrowserLocation` command: types `url` into the location bar of the first browser window whose
// application name contains `appName`. Only windows recognised as browsers qualify, so a URL is never typed
// into a terminal or an editor that happens to match the name.
HelperResult<Json> open_browser_location(HelperContext& context, OpenBrowserLocationArgs const& args);
HelperResult<Json> open_browser_location(HelperContext& context, Json const& args);  // from a request's `args` as they came

}  // namespace pf
