#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/managed_states.h"

namespace orv::testing {

// The program's commands behind a dispatcher on a headless application whose data folder is `data_dir`, with
// the managed states the program places before the interface can call. Asynchronous commands run on
// threads of their own.
class WorkspaceCommandHarness {
 public:
  explicit WorkspaceCommandHarness(std::filesystem::path const& data_dir)
      : app_(HeadlessApp::Paths{.app_data_dir = data_dir, .app_log_dir = data_dir / "logs", .resource_dir = {}}) {
    manage_startup_states(app_.state());
    manage_command_states(app_);
    DispatcherOptions options;
    register_all_commands(options.handlers);
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher_.emplace(app_, std::move(options));
  }

  Result<Json> call(std::string name, Json body = Json::object()) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher_->handle({std::move(name), std::move(body), "main", "app://localhost"},
                        [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  HeadlessApp& app() { return app_; }

 private:
  HeadlessApp app_;
  std::optional<CommandDispatcher> dispatcher_;
};

}  // namespace orv::testing
