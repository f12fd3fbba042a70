#pragma once

#include <string>

#include "agent_runtime/pi_runtime_state.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// {alive, present} for an unknown task; with generation and lastSequence for an exited child; with
// closing, generation, lastActivityMs and lastSequence for a running one. Changes nothing.
Result<Json> read_pi_task_status(PiRuntimeState const& state, std::string const& task_id);

}  // namespace orv
