#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/app_config.h"
#include "host/command_bridge.h"
#include "host/plugin.h"
#include "support/serial_queue.h"

namespace orv {

// One queue, one thread ("ipc"): calls from app windows run here in arrival order. Only a cheap command that
// no earlier call is ahead of is routed on the GTK main thread instead (CommandRouter::answers_at_once),
// which keeps that order. Lives on the heap for the whole run and is never joined.
class IpcThread {
 public:
  static IpcThread& start();
  void post(std::function<void()> job);
  // No posted job waits or runs: every call posted so far has been routed.
  bool idle() const { return unfinished_.load(std::memory_order_acquire) == 0; }

 private:
  IpcThread() = default;
  SerialQueue* queue_ = nullptr;
  std::atomic<std::size_t> unfinished_ = 0;
};

// Routes one call: "plugin:<name>|<command>" to that plugin, everything else to the program's handler.
// Calls from pages that the application does not serve itself are refused.
class CommandRouter {
 public:
  CommandRouter(std::vector<Plugin*> plugins, std::shared_ptr<CommandHandler> handler, std::set<std::string> local_origins,
                CommandAccessCheck access = {})
      : plugins_(std::move(plugins)),
        handler_(std::move(handler)),
        local_origins_(std::move(local_origins)),
        access_(std::move(access)) {}

  void route(CommandRequest request, CommandReply reply) const;
  // The same for a call whose arguments are still text: a plugin's are read here, the handler's by the
  // handler (handle_unread).
  void route_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply) const;
  // Whether the call may be routed on the main thread, where it arrived (CommandHandler::answers_at_once);
  // never a plugin's. The caller makes sure that no earlier call is still on the IPC thread.
  bool answers_at_once(CommandRequest const& request) const;
  // route_unread on the main thread, for a call that answers_at_once.
  void route_unread_at_once(CommandRequest request, UnreadArguments arguments, CommandReply reply) const;

 private:
  void route_with(CommandRequest request, std::optional<UnreadArguments> arguments, CommandReply reply) const;

  std::vector<Plugin*> plugins_;
  std::shared_ptr<CommandHandler> handler_;
  std::set<std::string> local_origins_;
  CommandAccessCheck access_;
};

// Answers the framework's "app" queries (name, version, identifier, ...) from the context.
std::unique_ptr<Plugin> app_core_plugin(PackageInfo package, std::string identifier);

}  // namespace orv
