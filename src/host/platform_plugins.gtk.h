#pragma once

#include <memory>

#include "host/app_builder.h"

namespace orv {

// The notifications, dialogs and clipboard plugins on GTK (libnotify for notifications).
std::unique_ptr<Plugin> make_gtk_platform_plugin(PlatformPlugin kind);

}  // namespace orv
