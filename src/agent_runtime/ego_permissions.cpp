#include "agent_runtime/ego_permissions.h"

#include <string>

#include "command/command_call.h"

namespace orv {

ComputerUseStatus cu_permission_register() { return computer_use_status(); }

ComputerUseStatus cu_permission_status() { return computer_use_status(); }

Status cu_permission_pane(std::string_view kind) {
  if (kind == "screenRecording" || kind == "accessibility") return fail(std::string(kPermissionPaneMacOnlyText));
  return fail(std::string(kPermissionPaneUnknownText));
}

Status open_system_preferences_privacy() { return fail(std::string(kSystemSettingsMacOnlyText)); }

void register_computer_use_commands(CommandHandlers& handlers) {
  handlers.set("cu_permission_register", [](CommandCall&) { return record_reply(Result<ComputerUseStatus>(cu_permission_register())); });
  handlers.set("cu_permission_status", [](CommandCall&) { return record_reply(Result<ComputerUseStatus>(cu_permission_status())); });
  handlers.set("cu_permission_pane", [](CommandCall& call) -> Result<Json> {
    auto kind = call.args().text("kind");
    if (!kind) return fail(std::move(kind.error()));
    return unit_reply(cu_permission_pane(*kind));
  });
  handlers.set("open_system_preferences_privacy",
               [](CommandCall&) { return unit_reply(open_system_preferences_privacy()); });
}

}  // namespace orv
