/*
 * Answers the permission commands without asking the system: two return the fixed computer-use
 * status, two always fail with a text. Each command handler passes its plain function's result
 * through record_reply or unit_reply.
 */
#include "agent_runtime/ego_permissions.h"

#include <string>

#include "agent_runtime/commands.gen.h"
#include "command/command_call.h"

namespace orv {

ComputerUseStatus cu_permission_register() { return computer_use_status(); }

ComputerUseStatus cu_permission_status() { return computer_use_status(); }

Status cu_permission_pane(std::string_view kind) {
  // The match is exact and case-sensitive: "accessibility" gets the macOS-only text,
  // "Accessibility" the unknown-pane one.
  if (kind == "screenRecording" || kind == "accessibility") return fail(std::string(kPermissionPaneMacOnlyText));
  return fail(std::string(kPermissionPaneUnknownText));
}

Status open_system_preferences_privacy() { return fail(std::string(kSystemSettingsMacOnlyText)); }

Result<OrderedJson> cu_permission_register_command(CommandCall&, CuPermissionRegisterArgs&) {
  // The status itself cannot fail, so it is wrapped as a successful Result for record_reply.
  return record_reply(Result<ComputerUseStatus>(cu_permission_register()));
}

Result<OrderedJson> cu_permission_status_command(CommandCall&, CuPermissionStatusArgs&) {
  return record_reply(Result<ComputerUseStatus>(cu_permission_status()));
}

Result<OrderedJson> cu_permission_pane_command(CommandCall&, CuPermissionPaneArgs& args) {
  return unit_reply(cu_permission_pane(args.kind));
}

Result<OrderedJson> open_system_preferences_privacy_command(CommandCall&, OpenSystemPreferencesPrivacyArgs&) {
  return unit_reply(open_system_preferences_privacy());
}

}  // namespace orv
