#include "shell/run_events.h"

#include "agent_runtime/pi_task_close.h"
#include "context/app_context.h"
#include "host/app_handle.h"
#include "shell/main_window.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {


}  // namespace

void focus_main_window(AppHandle& app) {
  // A failed request is ignored: the window simply stays where it is.
  app.focus_window(kMainWindowLabel);
}

void on_run_event(AppHandle& app, RunEvent const& event) {
  assert_on_main_thread();
  switch (event.kind) {
    case RunEventKind::Ready:
      focus_main_window(app);
      break;
    case RunEventKind::Exit:
      reap_pi_processes_on_exit(app);
      finish_window_state_writes(app);
      break;
    case RunEventKind::ExitRequested:
      break;
  }
}

}  // namespace orv
