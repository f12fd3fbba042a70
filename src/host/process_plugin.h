#pragma once

#include <memory>

#include "host/plugin.h"

namespace orv {

// "process": `exit` ends the event loop with the given code, `restart` ends it and starts the program
// anew once the Exit event has run.
std::unique_ptr<Plugin> process_plugin();

// The updater plugin without a feed: its commands fail with the reason. The one with the configured feed is
// `updater_plugin(UpdaterSettings)` in host/updater_plugin.h.
std::unique_ptr<Plugin> updater_plugin();

}  // namespace orv
