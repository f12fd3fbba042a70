/*
 * Serves the `exit` and `restart` commands: initialize() keeps the app handle, and both commands
 * answer the page first and then act on that handle.
 */
#include "host/process_plugin.h"

#include "host/app_handle.h"

namespace orv {
namespace {

class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }

  Result<std::optional<int>> initialize(PluginInit const& init) override {
    app_ = &init.app;
    return std::optional<int>();
  }

  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    if (command == "exit") {
      int code = 0;
      // `{"code": 3}` exits with 3 and a missing `code` means 0, while a string, a null or 1.5 is
      // refused and the application keeps running.
      if (args.is_object() && args.contains("code")) {
        if (!args["code"].is_number_integer()) {
          reply(fail("invalid args `code` for command `exit`: invalid type: expected i32"));
          return;
        }
        code = args["code"].get<int>();
      }
      reply(Json(nullptr));
      app_->exit(code);
    } else if (command == "restart") {
      reply(Json(nullptr));
      app_->restart();
    } else {
      Plugin::handle_command(command, args, std::move(reply));
    }
  }

 private:
  AppHandle* app_ = nullptr;
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace orv
