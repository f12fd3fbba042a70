#include "dispatch/command_dispatcher.h"

#include <exception>
#include <stdexcept>

#include "dispatch/startup_gate.h"
#include "host/call_arguments.h"
#include "support/panic.h"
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

// The start-up gate while it is closed, for a command that must wait for the start-up work; else null.
std::shared_ptr<StartupGate> CommandDispatcher::closed_gate_for(std::string_view command) const {
  AppHandle* app = app_.load();
  if (app == nullptr || command_skips_startup_gate(command)) {
    return nullptr;
  }
  auto gate = app->state().try_get<StartupGate>();
  return gate && !gate->is_open() ? gate : nullptr;
}

void CommandDispatcher::handle(CommandRequest request, CommandReply reply) {
  if (auto gate = closed_gate_for(request.name)) {
    gate->run_when_open([this, request = std::move(request), reply = std::move(reply)]() mutable {
      dispatch(std::move(request), std::move(reply));
    });
    return;
  }
  dispatch(std::move(request), std::move(reply));
}

void CommandDispatcher::handle_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply) {
  if (auto gate = closed_gate_for(request.name)) {
    gate->run_when_open([this, request = std::move(request), arguments = std::move(arguments),
                         reply = std::move(reply)]() mutable {
      dispatch_unread(std::move(request), std::move(arguments), std::move(reply));
    });
    return;
  }
  dispatch_unread(std::move(request), std::move(arguments), std::move(reply));
}

bool CommandDispatcher::answers_at_once(std::string_view command) const {
  auto index = find_command(command);
  return index && kCommandTable[*index].kind == CommandKind::Synchronous && kCommandTable[*index].cheap &&
         options_.handlers.at(*index) && closed_gate_for(command) == nullptr;
}

void CommandDispatcher::dispatch(CommandRequest request, CommandReply reply) {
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

void CommandDispatcher::dispatch_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply) {
  auto index = find_command(request.name);
  if (!index) {
    reply(fail(fmt::format("Command {} not found", request.name)));
    return;
  }
  // The arguments are read where the command runs: a large call never holds the thread that received it.
  auto read_and_run = [this, index = *index](CommandRequest& request, UnreadArguments& arguments,
                                             CommandReply const& reply) {
    std::string_view const name = kCommandTable[index].name;
    auto body = read_call_arguments(std::move(arguments), kCommandTable[index].byte_members);
    if (!body) {
      reply(fail(unreadable_arguments_text(name, body.error())));
      return;
    }
    request.body = std::move(*body);
    run(index, request, reply);
  };
  if (kCommandTable[*index].kind == CommandKind::Synchronous) {
    read_and_run(request, arguments, reply);
    return;
  }
  options_.executor([read_and_run, request = std::move(request), arguments = std::move(arguments),
                     reply = std::move(reply)]() mutable { read_and_run(request, arguments, reply); });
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
  Result<OrderedJson> result;
  // An exception is a bug in the command; the call is still answered once, so the interface is not left
  // waiting, and the bug is reported as a panic (start-up log and box) unless the options say otherwise.
  std::optional<PanicInfo> panicked;
  try {
    result = function(call);
  } catch (...) {
    panicked = panic_info_from(std::current_exception());
    std::string what = panicked->message.value_or("unknown exception");
    result = panicked->message ? fail(fmt::format("command {} panicked: {}", call.name(), what))
                               : fail(fmt::format("command {} panicked", call.name()));
    panicked->message = fmt::format("command {} panicked: {}", call.name(), what);
    if (options_.on_panic) {
      options_.on_panic(call.name(), what);
      panicked.reset();
    }
  }
  if (result) {
    // Replies answer their records' members in the declared order, whatever order the body built them in.
    result = order_reply(std::move(*result), *kCommandTable[index].reply);
  }
  reply(std::move(result));
  if (panicked) {
    report_panic(*panicked);
  }
}

}  // namespace orv
