#pragma once

namespace orv {

class StateRegistry;

// Places the managed states that exist before the setup hook, in their documented order of creation
// (SessionCredentials, PendingOpenTargets, PiRuntimeState, ImageGenerationState, BrowserControlState,
// GeneratedSkillInstallState, DurableWorkspaceState, MarketplaceDownloadState, VideoSourceState,
// TranscriptionCancellations). Shared by the program and the headless invoker, so both serve the same state.
void manage_startup_states(StateRegistry& states);

}  // namespace orv
