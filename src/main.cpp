#include <memory>

#include <fmt/format.h>

#include "host/gtk_host.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/open_targets.h"
#include "shell/run.h"
#include "shell/run_events.h"
#include "shell/setup_app.h"

int main(int argc, char** argv) {
  orv::DispatcherOptions dispatcher_options;
  orv::register_all_commands(dispatcher_options.handlers);
  dispatcher_options.on_panic = [](std::string_view command, std::string_view what) {
    fmt::print(stderr, "[orvendale] command {} panicked: {}\n", command, what);
  };
  auto dispatcher = std::make_shared<orv::CommandDispatcher>(std::move(dispatcher_options));

  orv::RunOptions options;
  options.make_builder = [argc, argv] { return orv::make_gtk_app_builder(argc, argv); };
  options.command_handler = dispatcher;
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
