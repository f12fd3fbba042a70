#pragma once

#include "host/run_event.h"

namespace orv {

class AppHandle;

// Ready brings the main window forward; Exit ends the agent runtime processes still registered, before the
// host's own exit clean-up and before any requested restart. Every other event changes nothing: exit
// requests are not intercepted.
void on_run_event(AppHandle& app, RunEvent const& event);

// Shows and focuses the window labelled "main"; nothing when there is none.
void focus_main_window(AppHandle& app);

}  // namespace orv
