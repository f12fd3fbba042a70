/*
 * Takes calls from app pages to the code that answers them. Calls normally run as jobs on one IPC
 * thread; those the handler can answer at once may run on the main thread instead. Either way they
 * pass through route_with, which checks origin and access, then picks a plugin by the name's
 * prefix or falls back to the command handler. Exceptions thrown on the way become a failed reply.
 * The built-in app plugin at the end answers questions about the application itself.
 */
#include "host/command_router.h"

#include "host/call_arguments.h"
#include "support/panic.h"
#include "support/serial_queue.h"
#include "support/thread_affinity.h"

namespace orv {

IpcThread& IpcThread::start() {
  // Never destroyed: the thread may sit in a long command at exit.
  auto* ipc = new IpcThread();
  ipc->queue_ = &SerialQueue::start("ipc");
  // The first job: the queue runs jobs in order, so every routed call sees its thread named.
  ipc->queue_->post(mark_ipc_thread);
  return *ipc;
}

void IpcThread::post(std::function<void()> job) {
  // Counted before posting, so the count already includes a job that is still waiting in the
  // queue.
  unfinished_.fetch_add(1, std::memory_order_relaxed);
  queue_->post([this, job = std::move(job)] {
    // Counted as finished even when the job throws (the queue reports it and goes on).
    struct Finished {
      std::atomic<std::size_t>& unfinished;
      // The release order lets a thread that reads this count with acquire order also see what the
      // job wrote.
      ~Finished() { unfinished.fetch_sub(1, std::memory_order_release); }
    } finished{unfinished_};
    job();
  });
}

void CommandRouter::route(CommandRequest request, CommandReply reply) const {
  assert_on_ipc_thread();
  // No argument text means that `request.body` is already filled in.
  route_with(std::move(request), std::nullopt, std::move(reply));
}

void CommandRouter::route_unread(CommandRequest request, UnreadArguments arguments, CommandReply reply) const {
  assert_on_ipc_thread();
  route_with(std::move(request), std::move(arguments), std::move(reply));
}

bool CommandRouter::answers_at_once(CommandRequest const& request) const {
  // Plugin calls are excluded whatever the handler says, so they keep to the IPC thread.
  return !request.name.starts_with("plugin:") && handler_->answers_at_once(request.name);
}

void CommandRouter::route_unread_at_once(CommandRequest request, UnreadArguments arguments, CommandReply reply) const {
  assert_on_main_thread();
  route_with(std::move(request), std::move(arguments), std::move(reply));
}

void CommandRouter::route_with(CommandRequest request, std::optional<UnreadArguments> arguments,
                               CommandReply reply) const {
  // A copy, because `request` is moved away below while the name is still needed for plugin lookup
  // and error texts.
  std::string const name = request.name;
  // Kept to fail the call when a command throws; the host's reply answers only once.
  CommandReply const on_panic = reply;
  // Origin and access are checked before any argument is read, so a refused call costs no parsing.
  if (!local_origins_.contains(request.origin)) {
    reply(fail("Command " + name + " not allowed by ACL"));
    return;
  }
  if (access_) {
    if (Status allowed = access_(request.window_label, request.origin, name); !allowed) {
      reply(fail(allowed.error()));
      return;
    }
  }
  try {
    if (name.starts_with("plugin:")) {
      // Plugins take parsed JSON, so the text is read here; the command handler gets it unread and
      // chooses when to read it.
      if (arguments) {
        auto body = read_call_arguments(std::move(*arguments));
        if (!body) {
          reply(fail(unreadable_arguments_text(name, body.error())));
          return;
        }
        request.body = std::move(*body);
      }
      // Seven is the length of "plugin:". For "plugin:updater|check" the rest is "updater|check",
      // giving plugin "updater" and command "check". Without a bar the whole rest is the plugin
      // name and the command is empty.
      std::string_view rest = std::string_view(name).substr(7);
      auto bar = rest.find('|');
      std::string_view plugin_name = rest.substr(0, bar);
      std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      for (Plugin* plugin : plugins_) {
        if (plugin->name() == plugin_name) {
          // A raw byte body is not JSON, so the plugin receives an empty object in its place.
          Json const* args = std::get_if<Json>(&request.body);
          plugin->handle_window_command(request.window_label, command, args != nullptr ? *args : Json::object(),
                                        std::move(reply));
          return;
        }
      }
      reply(fail("Command " + name + " not found"));
      return;
    }
    if (arguments) {
      handler_->handle_unread(std::move(request), std::move(*arguments), std::move(reply));
    } else {
      handler_->handle(std::move(request), std::move(reply));
    }
  } catch (...) {
    // A bug in one command is reported as a panic; the call fails and the IPC thread goes on.
    PanicInfo info = panic_info_from(std::current_exception());
    report_panic(info);
    // By now `reply` may have been moved into the handler, so the copy made at the top is used.
    // Only exceptions thrown before the handler returns arrive here; work it passed to another
    // thread must answer for itself.
    if (on_panic) {
      on_panic(fail("command " + name + " panicked: " + info.message.value_or("non-text panic payload")));
    }
  }
}

namespace {

// Answers from the package details and identifier copied in at construction, so its commands need
// no other state.
class AppCorePlugin : public Plugin {
 public:
  AppCorePlugin(PackageInfo package, std::string identifier)
      : package_(std::move(package)), identifier_(std::move(identifier)) {}

  std::string_view name() const override { return "app"; }
  Result<std::optional<int>> initialize(PluginInit const&) override { return std::optional<int>(); }

  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    if (command == "name") {
      reply(Json(package_.product_name));
    } else if (command == "version") {
      reply(Json(package_.version.to_string()));
    } else if (command == "identifier") {
      reply(Json(identifier_));
    } else if (command == "tauri_version" || command == "framework_version") {
      reply(Json("orvendale-host 1"));
    } else if (command == "supports_multiple_windows") {
      reply(Json(true));
    } else if (command == "bundle_type") {
      reply(Json(nullptr));
    } else if (command == "register_listener" || command == "remove_listener") {
      // Both are accepted with a null answer and change nothing here; the bridge script keeps the
      // listeners inside the page.
      reply(Json(nullptr));
    } else {
      // Names not listed above go to the base class, which then owns the reply.
      Plugin::handle_command(command, args, std::move(reply));
    }
  }

 private:
  PackageInfo package_;
  std::string identifier_;
};

}  // namespace

std::unique_ptr<Plugin> app_core_plugin(PackageInfo package, std::string identifier) {
  return std::make_unique<AppCorePlugin>(std::move(package), std::move(identifier));
}

}  // namespace orv
