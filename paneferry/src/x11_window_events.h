#pragma once

#include "changes.h"
#include "x11_desktop.h"

namespace pf {

// Starts the thread that records windows appearing, closing and taking the focus into `store`. It runs on its
// own X connection until the process ends and is never joined. Returns once the thread listens, or false when
// no display can be opened (then nothing is ever recorded and root deltas come from polling alone).
bool start_window_event_thread(X11Desktop& desktop, WindowChangeStore& store);

}  // namespace pf
