#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "command/command_args.h"
#include "command/command_table.h"
#include "host/app_handle.h"
#include "host/command_bridge.h"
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
// A body may answer a sorted `Json` (converted, in its sorted order) or an `OrderedJson` record, which keeps
// its member order on the way to the page.
using CommandFunction = std::function<Result<OrderedJson>(CommandCall&)>;

// Turns a command that returns nothing into its reply: JSON null, or the error text.
inline Result<Json> unit_reply(Status status) {
  ORV_TRY(std::move(status));
  return Json(nullptr);
}

// Turns a command that returns a record into its reply: the record's JSON (keeping its member order), or the
// error text.
template <typename T>
Result<OrderedJson> record_reply(Result<T> result) {
  auto const value = ORV_TRY(std::move(result));
  return OrderedJson(to_json(value));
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

}  // namespace orv
