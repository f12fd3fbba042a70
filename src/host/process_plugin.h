#pragma once

#include <memory>

#include "host/plugin.h"

namespace orv {

// "process": `exit` ends the event loop with the given code, `restart` ends it and starts the program
// anew once the Exit event has run.
std::unique_ptr<Plugin> process_plugin();

// The updater plugin: `check` and `download` of the signed update manifest; `install` is not available on
// this platform.
std::unique_ptr<Plugin> updater_plugin();

}  // namespace orv
