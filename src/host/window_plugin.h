#pragma once

#include <memory>

#include "host/plugin.h"

namespace orv {

// "window": `close` closes the window whose page asks. A page may name its own label; it cannot close
// another window.
std::unique_ptr<Plugin> window_plugin();

}  // namespace orv
