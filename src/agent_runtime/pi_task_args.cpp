/*
 * Hands each command's raw arguments to its own argument type's decode, so callers receive typed
 * arguments or that decoder's error unchanged.
 */
#include "agent_runtime/pi_task_args.h"

namespace orv {

Result<PiTaskCreateArgs> decode_pi_task_create_args(CommandArgs const& args) { return PiTaskCreateArgs::decode(args); }

Result<PiTaskPromptArgs> decode_pi_task_prompt_args(CommandArgs const& args) { return PiTaskPromptArgs::decode(args); }

Result<PiToolResultArgs> decode_pi_tool_result_args(CommandArgs const& args) { return PiToolResultArgs::decode(args); }

}  // namespace orv
