#pragma once

#include <string>

#include "agent_runtime/pi_runtime_state.h"
#include "agent_runtime/pi_task_args.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class PiRuntimeHost;

// The "prompt" payload: all seventeen keys, null for an argument without a value; the requestId is the
// given one (blank too) or "prompt:<task id>:<uuid v4>".
Result<Json> pi_prompt_payload(PiTaskPromptArgs const& args);
// The "tool_result" payload: requestId "tool-result:<task id>:<tool call id>", toolCallId, result, error.
Json pi_tool_result_payload(PiToolResultArgs const& args);

// Write one frame to the task's runtime; the sender's answer unchanged.
Status prompt_pi_task(PiRuntimeHost& host, PiRuntimeState const& state, PiTaskPromptArgs const& args);
Status send_pi_tool_result(PiRuntimeHost& host, PiRuntimeState const& state, PiToolResultArgs const& args);

}  // namespace orv
