#pragma once

#include <string>

#include "agent_runtime/pi_runtime_state.h"
#include "support/result.h"
#include "workspace/pi_workspace.h"

namespace orv {

class AppHandle;
class PiRuntimeHost;

// The polite end of one task: marks it closing, writes the close frame, gives the child the close wait
// (5 s) to exit, kills its group otherwise, and unregisters it. An unknown task is not an error. The
// registry mutex is held only to mark and to take the entry out; the wait happens outside it.
Status close_pi_task(PiRuntimeHost& host, PiRuntimeState const& state, PiWorkspaceRegistry const& workspaces,
                     std::string const& task_id);

// The immediate end of an entry already taken out of the registry: stops its watchdog, closes its input,
// kills its process group and reaps the child. Errors are ignored.
void terminate_pi_process(PiTaskProcess process);

// Takes every registered process out and ends each; logs "core_shutdown_reap" when there was one.
void reap_pi_processes(PiRuntimeHost& host, PiRuntimeState const& state);
// The application's Exit event: reaps the processes of its managed PiRuntimeState, when it has one.
void reap_pi_processes_on_exit(AppHandle& app);

}  // namespace orv
