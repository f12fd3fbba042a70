#pragma once

#include <memory>

#include "host/app_builder.h"

namespace orv {

// The GTK 3 + WebKitGTK host. `argc`/`argv` are the process's own (kept for the hand-over and restarts).
std::unique_ptr<AppBuilder> make_gtk_app_builder(int argc, char** argv);

}  // namespace orv
