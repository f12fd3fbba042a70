#include "host/process_plugin.h"

namespace orv {
namespace {

// The feed check and the signed download come with the update feed settings; until then every command
// answers that no update is available here.
class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  Result<std::optional<int>> initialize(PluginInit const&) override { return std::optional<int>(); }

  void handle_command(std::string_view command, Json const& args, CommandReply reply) override {
    if (command == "check") {
      reply(Json(nullptr));  // no update
    } else if (command == "download" || command == "install" || command == "download_and_install") {
      reply(fail("updater: installing updates is not available on this platform"));
    } else {
      Plugin::handle_command(command, args, std::move(reply));
    }
  }
};

}  // namespace

std::unique_ptr<Plugin> updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace orv
