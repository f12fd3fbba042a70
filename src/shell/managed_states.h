#pragma once

namespace orv {

class AppHandle;
class StateRegistry;

// Places the managed states that exist before the setup hook, in their documented order of creation
// (SessionCredentials, PendingOpenTargets, PiRuntimeState, ImageGenerationState, BrowserControlState,
// GeneratedSkillInstallState, DurableWorkspaceState, MarketplaceDownloadState, VideoSourceState,
// TranscriptionCancellations). Shared by the program and the headless invoker, so both serve the same state.
void manage_startup_states(StateRegistry& states);

// The states the commands need before the interface can send one, as the default setup hook places them:
// the credential vault and the account session over it, the goal store (read from the application data
// folder), the task workspace registry, the chat cancellations, the session deletion's hook for generated
// images, chat_cancel's image canceller and the connectors' task services. Creates nothing on disk.
void manage_command_states(AppHandle& app);

// The artifact commands' desktop and image services, and the hooks that subsystems hang on states placed
// earlier: the session deletion's cleanup of generated images,
// chat_cancel's image canceller, the image history's session mirror on the durable state, and the connectors'
// task services. Part of manage_command_states; the program's setup places them after its own states.
void manage_subsystem_hooks(AppHandle& app);

}  // namespace orv
