#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_config.h"
#include "host/command_bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// What a plugin sees while the application is being built.
struct PluginInit {
  AppHandle& app;
  AppContext const& context;
  std::vector<std::string> const& arguments;  // this process's argument list, the program path first
  std::filesystem::path const& working_directory;
};

// A plugin of the host. The builder initialises plugins in registration order.
class Plugin {
 public:
  virtual ~Plugin() = default;

  // The name in "plugin:<name>|<command>" ("dialog", "clipboard-manager", ...).
  virtual std::string_view name() const = 0;

  // A value ends the process with that exit code before anything else starts (the hand-over of a second
  // instance); a failure fails the build.
  virtual Result<std::optional<int>> initialize(PluginInit const& init) = 0;

  // One command of this plugin from an app window, on the IPC thread. Plugins that touch GTK post themselves
  // to the main thread.
  virtual void handle_command(std::string_view command, Json const& args, CommandReply reply) {
    (void)args;
    reply(fail("Command " + std::string(command) + " not found"));
  }

  // The same call with the label of the window whose page made it, for commands that act on "this window".
  // Most plugins do not need it.
  virtual void handle_window_command(std::string_view window_label, std::string_view command, Json const& args,
                                     CommandReply reply) {
    (void)window_label;
    handle_command(command, args, std::move(reply));
  }

  // On the main thread once the event loop has ended and the Exit event has run.
  virtual void on_exit(AppHandle& app) { (void)app; }
};

}  // namespace orv
