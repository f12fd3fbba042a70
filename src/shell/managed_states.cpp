/*
 * Fills the application's state registry in two stages. Objects that need only a default
 * constructor go in first, through the registry alone, while run_steps is still assembling the
 * builder. Those that need the application handle, such as the goal store with its data folder,
 * follow from the setup hook. Subsystem hooks come last because they attach to states already
 * placed.
 */
#include "shell/managed_states.h"

#include <memory>

#include "accounts/account_session.h"
#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "agent_runtime/browser_control.h"
#include "agent_runtime/pi_runtime_state.h"
#include "agent_runtime/pi_workspace.h"
#include "chat/chat_commands.h"
#include "host/app_handle.h"
#include "host/state_registry.h"
#include "images/generated_images.h"
#include "images/image_commands.h"
#include "images/image_generation_state.h"
#include "images/image_session_metadata.h"
#include "media/transcription_cancellations.h"
#include "media/video_source_state.h"
#include "shell/artifact_wiring.h"
#include "shell/open_targets.h"
#include "skills/connector_task_services.h"
#include "skills/generated_skill_install_state.h"
#include "skills/marketplace_download_state.h"
#include "workspace/durable_workspace_state.h"
#include "workspace/goals.h"

namespace orv {

// Takes the bare registry because run_steps calls it on the builder, before build has produced an
// application.
void manage_startup_states(StateRegistry& states) {
  states.manage(std::make_shared<SessionCredentials>());
  states.manage(std::make_shared<PendingOpenTargets>());
  states.manage(std::make_shared<PiRuntimeState>());
  states.manage(std::make_shared<ImageGenerationState>());
  states.manage(std::make_shared<BrowserControlState>());
  states.manage(std::make_shared<GeneratedSkillInstallState>());
  states.manage(std::make_shared<DurableWorkspaceState>());
  states.manage(std::make_shared<MarketplaceDownloadState>());
  states.manage(std::make_shared<VideoSourceState>());
  states.manage(std::make_shared<TranscriptionCancellations>());
}

void manage_command_states(AppHandle& app) {
  manage_credential_vault(app);
  manage_account_session(app);
  manage_goal_store(app, app.app_data_dir());
  app.state().manage(std::make_shared<PiWorkspaceRegistry>());
  manage_chat_cancellations(app);
  // Kept last: the image canceller hooks into the chat cancellations placed just above, so they
  // must already be registered.
  manage_subsystem_hooks(app);
}

void manage_subsystem_hooks(AppHandle& app) {
  // The artifact commands reach the desktop and the generated images through these.
  app.state().manage(std::make_shared<ArtifactServices>(artifact_services()));
  manage_thread_image_cleanup(app);
  manage_image_flight_canceller(app);
  manage_image_session_sync(app);
  manage_connector_task_services(app);
}

}  // namespace orv
