#include "shell/run_events.h"

#include "host/app_handle.h"

namespace orv {
namespace {

constexpr std::string_view kMainWindowLabel = "main";

// Ends every registered agent runtime process. The runtime registry is not part of the program yet, so there
// is nothing to end; its owner replaces this with its own reaper.
void reap_pi_processes_on_exit(AppHandle&) {}

}  // namespace

void focus_main_window(AppHandle& app) {
  // A failed request is ignored: the window simply stays where it is.
  app.focus_window(kMainWindowLabel);
}

void on_run_event(AppHandle& app, RunEvent const& event) {
  switch (event.kind) {
    case RunEventKind::Ready:
      focus_main_window(app);
      break;
    case RunEventKind::Exit:
      reap_pi_processes_on_exit(app);
      break;
    case RunEventKind::ExitRequested:
      break;
  }
}

}  // namespace orv
