#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// The name of the script message handler that carries calls from app pages.
inline constexpr std::string_view kBridgeHandlerName = "orvendale";

// Injected at document start into app pages only: defines `window.__ORVENDALE__` with `invoke(name, args)`
// (a promise of the answer; a rejection carries the error text), `listen(name, handler)` (returns an id)
// and `unlisten(name, id)`.
std::string_view bridge_user_script();

// One script that delivers `events` (name, payload as JSON text) to the page's listeners, in order: consecutive
// events of one name go as one `[name, [payload, ...]]` (the payloads read by JSON.parse from one text), so
// the page looks their listeners up once.
std::string event_delivery_script(std::vector<std::pair<std::string, std::string>> const& events);

// "scheme://host[:port]" of an address; empty when it has none.
std::string origin_of(std::string_view uri);

}  // namespace orv
