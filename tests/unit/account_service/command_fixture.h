#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "tests/unit/accounts/loopback_account_service.h"

namespace orv::testing {

// The program's commands, routed by the dispatcher, against a scripted account service in which "alice" is
// logged in.
struct AccountServiceCommands {
  AccountServiceCommands() {
    service.emplace();
    service->log_in("alice");
    DispatcherOptions options;
    register_all_commands(options.handlers);
    options.executor = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
    dispatcher.emplace(service->app.handle(), std::move(options));
  }

  // The arguments travel as text, as from the interface (so 5 reads as an unsigned number).
  Result<Json> call(std::string name, Json const& args = Json::object()) {
    auto body = Json::parse(args.dump());
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto answer = promise->get_future();
    dispatcher->handle({std::move(name), std::move(body), "main", "app://localhost"},
                       [promise](Result<Json> result) { promise->set_value(std::move(result)); });
    return answer.get();
  }

  ScriptedHttpServer& server() { return service->server; }

  std::optional<LoopbackAccountService> service;
  std::optional<CommandDispatcher> dispatcher;
};

}  // namespace orv::testing
