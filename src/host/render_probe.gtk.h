#pragma once

#include <webkit2/webkit2.h>

namespace orv {

// The hardware-acceleration policy of every web view: the environment override, else what the machine's GL
// renderer is (see render_policy.h). Asked once; main thread.
WebKitHardwareAccelerationPolicy web_view_acceleration_policy();

}  // namespace orv
