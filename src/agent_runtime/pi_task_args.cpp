#include "agent_runtime/pi_task_args.h"

#include "command/args_decoder.h"

namespace orv {

Result<PiTaskCreateArgs> decode_pi_task_create_args(CommandArgs const& args) {
  return decode_args(args,
                     arg("taskId", &PiTaskCreateArgs::task_id),
                     arg("cwd", &PiTaskCreateArgs::cwd),
                     arg("model", &PiTaskCreateArgs::model),
                     arg("modelConfig", &PiTaskCreateArgs::model_config),
                     arg("provider", &PiTaskCreateArgs::provider),
                     arg("effort", &PiTaskCreateArgs::effort),
                     arg("sessionPath", &PiTaskCreateArgs::session_path),
                     arg("developerInstructions", &PiTaskCreateArgs::developer_instructions),
                     arg("activeSkillNames", &PiTaskCreateArgs::active_skill_names),
                     arg("expertReferences", &PiTaskCreateArgs::expert_references),
                     arg("enabledSkillNames", &PiTaskCreateArgs::enabled_skill_names),
                     arg("fastMode", &PiTaskCreateArgs::fast_mode),
                     arg("approvalMode", &PiTaskCreateArgs::approval_mode),
                     arg("imageGenerationEnabled", &PiTaskCreateArgs::image_generation_enabled),
                     arg("allowHostTools", &PiTaskCreateArgs::allow_host_tools),
                     arg("availableModels", &PiTaskCreateArgs::available_models),
                     arg("expertIds", &PiTaskCreateArgs::expert_ids),
                     arg("collaborationMode", &PiTaskCreateArgs::collaboration_mode),
                     arg("goalMode", &PiTaskCreateArgs::goal_mode),
                     arg("browserEnabled", &PiTaskCreateArgs::browser_enabled),
                     arg("folderEnabled", &PiTaskCreateArgs::folder_enabled),
                     arg("userInputEnabled", &PiTaskCreateArgs::user_input_enabled),
                     arg("planYoloPhase", &PiTaskCreateArgs::plan_yolo_phase),
                     arg("planning", &PiTaskCreateArgs::planning));
}

Result<PiTaskPromptArgs> decode_pi_task_prompt_args(CommandArgs const& args) {
  return decode_args(args,
                     arg("taskId", &PiTaskPromptArgs::task_id),
                     arg("text", &PiTaskPromptArgs::text),
                     arg("requestId", &PiTaskPromptArgs::request_id),
                     arg("images", &PiTaskPromptArgs::images),
                     arg("streamingBehavior", &PiTaskPromptArgs::streaming_behavior),
                     arg("operation", &PiTaskPromptArgs::operation),
                     arg("model", &PiTaskPromptArgs::model),
                     arg("modelConfig", &PiTaskPromptArgs::model_config),
                     arg("provider", &PiTaskPromptArgs::provider),
                     arg("effort", &PiTaskPromptArgs::effort),
                     arg("mode", &PiTaskPromptArgs::mode),
                     arg("enabled", &PiTaskPromptArgs::enabled),
                     arg("entryId", &PiTaskPromptArgs::entry_id),
                     arg("instructions", &PiTaskPromptArgs::instructions),
                     arg("fastMode", &PiTaskPromptArgs::fast_mode),
                     arg("imageGenerationEnabled", &PiTaskPromptArgs::image_generation_enabled),
                     arg("planYoloPhase", &PiTaskPromptArgs::plan_yolo_phase),
                     arg("planning", &PiTaskPromptArgs::planning));
}

Result<PiToolResultArgs> decode_pi_tool_result_args(CommandArgs const& args) {
  return decode_args(args,
                     arg("taskId", &PiToolResultArgs::task_id),
                     arg("toolCallId", &PiToolResultArgs::tool_call_id),
                     arg("result", &PiToolResultArgs::result),
                     arg("error", &PiToolResultArgs::error));
}

}  // namespace orv
