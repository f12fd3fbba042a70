#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/commands.gen.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// The arguments of "pi_task_create", "pi_task_prompt" and "pi_task_tool_result", decoded by type only:
// trimming, checks and defaults belong to the bodies.
using PiToolResultArgs = PiTaskToolResultArgs;

// Each decodes the keys in the command's parameter order and stops at the first bad one with its text.
Result<PiTaskCreateArgs> decode_pi_task_create_args(CommandArgs const& args);
Result<PiTaskPromptArgs> decode_pi_task_prompt_args(CommandArgs const& args);
Result<PiToolResultArgs> decode_pi_tool_result_args(CommandArgs const& args);

}  // namespace orv
