#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "command/command_call.h"
#include "host/app_handle.h"
#include "host/command_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class StartupGate;

// Where asynchronous commands run: the blocking pool in the program, an inline or queued executor in tests.
using TaskExecutor = std::function<void(std::function<void()>)>;

struct DispatcherOptions {
  CommandHandlers handlers;
  TaskExecutor executor;  // empty: the shared blocking pool
  // Told about an exception that escaped a command body (a bug); the call is answered with its text. Empty:
  // the panic hook reports it (start-up log line and box), after the call has been answered.
  std::function<void(std::string_view command, std::string_view what)> on_panic;
};

// Routes each call by its exact name. Synchronous commands run on the calling thread (the host's IPC thread,
// so they run one at a time, in arrival order; the main thread for a cheap one that nothing is ahead of, see
// answers_at_once); asynchronous ones are posted to the executor. Every call is
// answered exactly once; an unknown name is answered "Command {} not found". While the start-up work runs
// (a closed StartupGate among the states), calls other than the interface's start commands are kept and
// dispatched, in arrival order, when it ends.
// The dispatcher must outlive every task it has posted: the program keeps it for the whole run.
class CommandDispatcher final : public CommandHandler {
 public:
  // The run routine hands the dispatcher to the host before the application exists and attaches the
  // application once it is built, before any window can call.
  explicit CommandDispatcher(DispatcherOptions options);
  CommandDispatcher(AppHandle& app, DispatcherOptions options);

  void attach(AppHandle& app) { app_.store(&app); }
  void handle(CommandRequest request, CommandReply reply) override;
  // Reads the arguments on the thread the command runs on: here for a synchronous command, in the task for
  // an asynchronous one. Byte-carrying members go straight into bytes.
  void handle_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply) override;
  // The cheap synchronous commands of the table, once the start-up gate lets them through.
  bool answers_at_once(std::string_view command) const override;

 private:
  void dispatch(CommandRequest request, CommandReply reply);
  void dispatch_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply);
  std::shared_ptr<StartupGate> closed_gate_for(std::string_view command) const;
  void run(std::size_t index, CommandRequest const& request, CommandReply const& reply) const;

  std::atomic<AppHandle*> app_ = nullptr;
  DispatcherOptions options_;
};

}  // namespace orv
