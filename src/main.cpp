#include "host/gtk_host.h"
#include "host/message_box_dialog.h"
#include "shell/fatal_errors.h"
#include "shell/panic_hook.h"
#include "shell/run.h"
#include "shell/startup_watchdog.h"

int main(int argc, char** argv) {
  // A box asked for by this program from another thread or before GTK started.
  if (auto code = orv::run_message_box_mode(argc, argv)) {
    return *code;
  }
  orv::RunOptions options;
  options.make_builder = [argc, argv] { return orv::make_gtk_app_builder(argc, argv); };
  options.panic_hook = orv::make_panic_hook;
  options.watchdog = [] { orv::startup_watchdog(); };
  options.report_fatal = orv::report_fatal_startup_error;
  orv::run(std::move(options));
}
