#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "host/command_bridge.h"
#include "shell/command_args.h"
#include "shell/command_table.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// The answer of a command whose owner is not part of the program yet.
inline constexpr std::string_view kCommandNotImplementedText = "该功能尚未实现";

// One call as a command's body sees it: its arguments, the application handle and the managed states.
class CommandCall {
 public:
  CommandCall(std::string_view name, CommandRequest const& request, AppHandle& app)
      : name_(name), request_(&request), args_(name, request.body), app_(&app) {}

  std::string_view name() const { return name_; }
  CommandArgs const& args() const { return args_; }
  AppHandle& app() const { return *app_; }
  std::string_view window_label() const { return request_->window_label; }

  // A managed state as a parameter named `parameter`; fails when the state was never registered.
  template <typename T>
  Result<std::shared_ptr<T>> state(std::string_view parameter) const {
    auto object = app_->state().try_get<T>();
    if (!object) {
      return fail(fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                              parameter, name_));
    }
    return object;
  }

 private:
  std::string_view name_;
  CommandRequest const* request_;
  CommandArgs args_;
  AppHandle* app_;
};

// The body of a command: decodes its parameters in order, runs, and answers its value (JSON null for none)
// or one error text. It runs on the IPC thread (synchronous commands) or on a worker (asynchronous ones).
using CommandFunction = std::function<Result<Json>(CommandCall&)>;

// Turns a command that returns nothing into its reply: JSON null, or the error text.
inline Result<Json> unit_reply(Status status) {
  if (!status) {
    return fail(std::move(status.error()));
  }
  return Json(nullptr);
}

// Turns a command that returns a record into its reply: the record's JSON (keeping its member order), or the
// error text.
template <typename T>
Result<Json> record_reply(Result<T> result) {
  if (!result) {
    return fail(std::move(result.error()));
  }
  return Json(to_json(*result));
}

// One slot per command of the table. Each subsystem plugs its commands in from its own folder; a slot left
// empty answers kCommandNotImplementedText.
class CommandHandlers {
 public:
  // Filling an unknown name or a slot twice is a programming error and throws std::logic_error.
  void set(std::string_view name, CommandFunction function);
  CommandFunction const& at(std::size_t index) const { return slots_.at(index); }
  bool has(std::string_view name) const;

 private:
  std::array<CommandFunction, kCommandCount> slots_;
};

// Where asynchronous commands run: the worker pool in the program, an inline or queued executor in tests.
using TaskExecutor = std::function<void(std::function<void()>)>;

struct DispatcherOptions {
  CommandHandlers handlers;
  TaskExecutor executor;  // empty: the shared worker pool
  // Told about an exception that escaped a command body (a bug); the call is answered with its text. Empty:
  // the panic hook reports it (start-up log line and box), after the call has been answered.
  std::function<void(std::string_view command, std::string_view what)> on_panic;
};

// Routes each call by its exact name. Synchronous commands run on the calling thread (the host's IPC thread,
// so they run one at a time, in arrival order); asynchronous ones are posted to the executor. Every call is
// answered exactly once; an unknown name is answered "Command {} not found".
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

 private:
  void run(std::size_t index, CommandRequest const& request, CommandReply const& reply) const;

  std::atomic<AppHandle*> app_ = nullptr;
  DispatcherOptions options_;
};

}  // namespace orv
