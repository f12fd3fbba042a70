/*
 * Serves page commands for the plugin named "window". The application's address is stored during
 * initialisation and used on the close path, so initialisation has to come before the first
 * command. A close request passes the label checks and the existence check before it is answered
 * and carried out; other commands go to the base class.
 */
#include "host/window_plugin.h"

#include "host/app_handle.h"

namespace orv {
namespace {

class WindowPlugin : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  Result<std::optional<int>> initialize(PluginInit const& init) override {
    app_ = &init.app;
    return std::optional<int>();
  }

  void handle_window_command(std::string_view window_label, std::string_view command, Json const& args,
                             CommandReply reply) override {
    if (command != "close") {
      Plugin::handle_command(command, args, std::move(reply));
      return;
    }
    std::string label(window_label);
    // A missing or null label means the calling window. A given label is only compared: a page in
    // "a" that sends "b" gets an error.
    if (args.is_object() && args.contains("label") && !args["label"].is_null()) {
      if (!args["label"].is_string()) {
        reply(fail("invalid args `label` for command `close`: invalid type: expected a string"));
        return;
      }
      if (args["label"].get<std::string>() != label) {
        reply(fail("window `" + args["label"].get<std::string>() + "` is not the calling window"));
        return;
      }
    }
    if (!app_->has_window(label)) {
      reply(fail("window not found: " + label));
      return;
    }
    // The answer goes out first: the page that asked is gone once its window closes.
    reply(Json(nullptr));
    app_->close_window(label);
  }

 private:
  AppHandle* app_ = nullptr;
};

}  // namespace

std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace orv
