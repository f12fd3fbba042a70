#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent_runtime/browser_control.h"
#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"

namespace orv::testing {

// Every registered command behind a dispatcher on a headless application whose data folder is `data_dir`,
// with the managed states these commands take. Asynchronous commands run on threads of their own.
class CommandHarness {
 public:
  explicit CommandHarness(std::filesystem::path data_dir = {})
      : app_(HeadlessApp::Paths{.app_data_dir = data_dir, .app_log_dir = data_dir / "logs", .resource_dir = data_dir / "resources"}) {
    app_.state().manage(browser_control_);
    DispatcherOptions options;
    register_all_commands(options.handlers);
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher_.emplace(app_, std::move(options));
  }

  Result<Json> call(std::string name, std::string_view body = "{}") { return call_ordered(std::move(name), body); }

  // The reply as the page gets it, records in their member order.
  Result<OrderedJson> call_ordered(std::string name, std::string_view body = "{}") {
    auto promise = std::make_shared<std::promise<Result<OrderedJson>>>();
    auto answer = promise->get_future();
    dispatcher_->handle({std::move(name), Json::parse(body), "main", "app://localhost"},
                        [promise](Result<OrderedJson> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  BrowserControlState& browser_control() { return *browser_control_; }

 private:
  HeadlessApp app_;
  std::shared_ptr<BrowserControlState> browser_control_ = std::make_shared<BrowserControlState>();
  std::optional<CommandDispatcher> dispatcher_;
};

}  // namespace orv::testing
