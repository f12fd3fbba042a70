#pragma once

#include <string>

#include "agent_runtime/pi_runtime_state.h"
#include "agent_runtime/pi_workspace.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// Bodies of the synchronous task commands, with their decoded arguments. Each answers JSON null (status:
// the task's status record) or the error text unchanged.
Result<Json> pi_task_abort(AppHandle& app, PiRuntimeState const& state, std::string const& task_id);
Result<Json> pi_task_close(AppHandle& app, PiRuntimeState const& state, PiWorkspaceRegistry const& workspaces,
                           std::string const& task_id);
Result<Json> pi_task_status(PiRuntimeState const& state, std::string const& task_id);

}  // namespace orv
