#include "shell/command_dispatcher.h"

#include <exception>
#include <stdexcept>

#include "support/thread_pool.h"

namespace orv {

CommandDispatcher::CommandDispatcher(AppHandle& app, DispatcherOptions options) : CommandDispatcher(std::move(options)) {
  attach(app);
}

CommandDispatcher::CommandDispatcher(DispatcherOptions options) : options_(std::move(options)) {
  if (!options_.executor) {
    // Asynchronous commands wait on the network and on child processes; on the fixed worker pool a few such
    // waits would hold every command behind them (a status read queued behind slow account calls).
    options_.executor = [](std::function<void()> task) { BlockingPool::shared().post(std::move(task)); };
  }
}

void CommandDispatcher::handle(CommandRequest request, CommandReply reply) {
  auto index = find_command(request.name);
  if (!index) {
    reply(fail(fmt::format("Command {} not found", request.name)));
    return;
  }
  if (kCommandTable[*index].kind == CommandKind::Synchronous) {
    run(*index, request, reply);
    return;
  }
  // Nobody waits for the task or cancels it; its reply travels back through the host from the worker.
  options_.executor([this, index = *index, request = std::move(request), reply = std::move(reply)] { run(index, request, reply); });
}

void CommandDispatcher::run(std::size_t index, CommandRequest const& request, CommandReply const& reply) const {
  auto const& function = options_.handlers.at(index);
  if (!function) {
    reply(fail(std::string(kCommandNotImplementedText)));
    return;
  }
  AppHandle* app = app_.load();
  if (app == nullptr) {
    reply(fail(fmt::format("command {} called before the application was built", kCommandTable[index].name)));
    return;
  }
  CommandCall call(kCommandTable[index].name, request, *app);
  Result<Json> result;
  // An exception is a bug in the command; the call is still answered once, so the interface is not left
  // waiting, and the bug is reported.
  try {
    result = function(call);
  } catch (std::exception const& error) {
    result = fail(fmt::format("command {} panicked: {}", call.name(), error.what()));
    if (options_.on_panic) {
      options_.on_panic(call.name(), error.what());
    }
  } catch (...) {
    result = fail(fmt::format("command {} panicked", call.name()));
    if (options_.on_panic) {
      options_.on_panic(call.name(), "unknown exception");
    }
  }
  reply(std::move(result));
}

}  // namespace orv
