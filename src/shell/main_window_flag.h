#pragma once

namespace orv {

// Set once, by the main window after it has been built and shown; read by the start-up watchdog. Never reset
// outside tests.
bool main_window_created();
void mark_main_window_created();
void reset_main_window_created_for_testing();

}  // namespace orv
