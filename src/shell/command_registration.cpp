/*
 * Fills one CommandHandlers table by passing the same reference through the registration function
 * of one subsystem after another. Those functions put command bodies into slots by name, and
 * CommandDispatcher later finds a slot by its index in kCommandTable and runs what it holds.
 * Registration has to be finished before the table goes into DispatcherOptions: the dispatcher
 * keeps its own table there and reads it without a lock, from the calling thread and from workers.
 * A name nobody registered causes no error here; it shows up when the command is called and
 * answers kCommandNotImplementedText.
 */
#include "shell/command_registration.h"

#include "account_service/billing_commands.h"
#include "account_service/community_commands.h"
#include "account_service/models_catalog.h"
#include "accounts/account_commands.h"
#include "accounts/dingtalk_commands.h"
#include "accounts/provider_logout.h"
#include "agent_runtime/browser_control.h"
#include "agent_runtime/ego_permissions.h"
#include "agent_runtime/pi_blob_preview.h"
#include "agent_runtime/pi_runtime_commands.h"
#include "chat/chat_commands.h"
#include "command/command_call.h"
#include "images/generated_images.h"
#include "images/image_commands.h"
#include "images/image_generation.h"
#include "media/design_commands.h"
#include "images/recovery_images.h"
#include "media/local_transcription.h"
#include "media/video_sources.h"
#include "sessions/session_commands.h"
#include "shell/artifact_wiring.h"
#include "skills/dingtalk_dws.h"
#include "skills/github_plugin.h"
#include "shell/open_targets.h"
#include "shell/shell_commands.h"
#include "skills/skill_install_commands.h"
#include "skills/skill_list_commands.h"
#include "skills/skill_market.h"
#include "skills/skill_market_actions.h"
#include "skills/skill_market_catalog.h"
#include "skills/skill_market_commands.h"
#include "skills/skill_market_download.h"
#include "skills/skill_removal.h"
#include "workspace/artifacts.h"
#include "workspace/durable_workspace_state.h"
#include "workspace/goal_commands.h"
#include "workspace/reference_extraction.h"
#include "workspace/reference_import.h"
#include "workspace/task_workspaces.h"
#include "workspace/workspace_commands.h"
#include "workspace/git_workspace.h"
#include "workspace/git_worktree.h"

namespace orv {

// The table must arrive without these commands in it, because filling a slot twice throws. For the
// same reason a later group cannot override a command of an earlier one, so moving a line down is
// no way to replace a body. Nothing is caught here: an exception from one group reaches the caller
// and leaves the groups after it unregistered.
void register_all_commands(CommandHandlers& handlers) {
  register_open_target_commands(handlers);
  register_shell_commands(handlers);
  register_account_commands(handlers);
  register_community_commands(handlers);
  register_billing_commands(handlers);
  register_models_catalog_commands(handlers);
  register_logout_commands(handlers);
  register_dingtalk_commands(handlers);
  register_browser_control_commands(handlers);
  register_pi_blob_preview_commands(handlers);
  register_computer_use_commands(handlers);
  register_pi_runtime_commands(handlers);
  register_chat_commands(handlers);
  register_goal_commands(handlers);
  register_durable_workspace_state_commands(handlers);
  register_task_workspace_commands(handlers);
  register_workspace_file_commands(handlers);
  register_session_commands(handlers);
  register_git_workspace_commands(handlers);
  register_git_worktree_commands(handlers);
  register_image_commands(handlers);
  register_image_generation_commands(handlers);
  register_design_commands(handlers);
  register_generated_image_commands(handlers);
  register_recovery_image_commands(handlers);
  register_skill_removal_commands(handlers);
  register_skill_list_commands(handlers);
  // This group takes a second argument besides the table; artifact_services() is evaluated when
  // this line is reached, after the groups above have registered.
  register_artifact_commands(handlers, artifact_services());
  register_reference_import_commands(handlers);
  register_reference_extraction_commands(handlers);
  register_dingtalk_dws_commands(handlers);
  register_github_plugin_commands(handlers);
  register_skill_market_catalog_commands(handlers);
  register_skill_market_download_commands(handlers);
  register_skill_market_commands(handlers);
  register_skill_market_action_commands(handlers);
  register_skill_market_preflight_command(handlers);
  register_skill_install_commands(handlers);
  register_video_source_commands(handlers);
  register_local_transcription_commands(handlers);
}

}  // namespace orv
