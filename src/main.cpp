#include <memory>

#include <fmt/format.h>

#include "host/gtk_host.h"
#include "host/message_box_dialog.h"
#include "media/video_scheme.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/fatal_errors.h"
#include "shell/open_targets.h"
#include "shell/panic_hook.h"
#include "shell/run.h"
#include "shell/run_events.h"
#include "shell/setup_app.h"
#include "shell/startup_watchdog.h"

int main(int argc, char** argv) {
  // A box asked for by this program from another thread or before GTK started.
  if (auto code = orv::run_message_box_mode(argc, argv)) {
    return *code;
  }

  orv::DispatcherOptions dispatcher_options;
  orv::register_all_commands(dispatcher_options.handlers);
  // A command body that throws reaches the panic hook (start-up log line and box): on_panic stays empty.
  auto dispatcher = std::make_shared<orv::CommandDispatcher>(std::move(dispatcher_options));

  orv::RunOptions options;
  options.make_builder = [argc, argv] { return orv::make_gtk_app_builder(argc, argv); };
  options.panic_hook = orv::make_panic_hook;
  options.watchdog = [] { orv::startup_watchdog(); };
  options.report_fatal = orv::report_fatal_startup_error;
  options.command_handler = dispatcher;
  options.video_scheme_handler = orv::handle_video_scheme;
  options.second_instance = [](orv::AppHandle& app, std::vector<std::string> const& arguments,
                               std::string const& working_directory) {
    orv::handle_second_instance(app, arguments, working_directory);
  };
  orv::SetupOptions setup;
  setup.launch_arguments.assign(argv, argv + argc);
  options.setup_hook = [dispatcher, setup = std::move(setup)](orv::AppHandle& app, orv::AppConfig const& config) {
    // Attached before any window exists, so no call can arrive unattached.
    dispatcher->attach(app);
    return orv::setup_app(app, config, setup);
  };
  options.on_run_event = orv::on_run_event;
  orv::run(std::move(options));
}
