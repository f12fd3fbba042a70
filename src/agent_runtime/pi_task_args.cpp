#include "agent_runtime/pi_task_args.h"

#include "shell/command_args.h"

namespace orv {

namespace {

// Reads one argument into `target`; false (with the failure kept) at the first bad key.
class Decoder {
 public:
  explicit Decoder(CommandArgs const& args) : args_(args) {}

  template <typename T>
  Decoder& read(T& target, Result<T> (CommandArgs::*reader)(std::string_view) const, std::string_view key) {
    if (failure_) return *this;
    auto value = (args_.*reader)(key);
    if (!value) {
      failure_ = std::move(value.error());
    } else {
      target = std::move(*value);
    }
    return *this;
  }

  // A list of any JSON values: an array, its elements kept as sent.
  Decoder& json_list(std::optional<std::vector<Json>>& target, std::string_view key) {
    std::optional<Json> raw;
    read(raw, &CommandArgs::optional_json, key);
    if (failure_ || !raw) return *this;
    if (!raw->is_array()) {
      failure_ = args_.invalid(key, "invalid type: " + describe_json_value(*raw) + ", expected a sequence");
      return *this;
    }
    target = raw->get<std::vector<Json>>();
    return *this;
  }

  template <typename T>
  Result<T> finish(T value) {
    if (failure_) return fail(std::move(*failure_));
    return value;
  }

 private:
  CommandArgs const& args_;
  std::optional<std::string> failure_;
};

}  // namespace

Result<PiTaskCreateArgs> decode_pi_task_create_args(CommandArgs const& args) {
  PiTaskCreateArgs create;
  Decoder decoder(args);
  decoder.read(create.task_id, &CommandArgs::text, "taskId")
      .read(create.cwd, &CommandArgs::text, "cwd")
      .read(create.model, &CommandArgs::optional_text, "model")
      .read(create.model_config, &CommandArgs::optional_json, "modelConfig")
      .read(create.provider, &CommandArgs::optional_text, "provider")
      .read(create.effort, &CommandArgs::optional_text, "effort")
      .read(create.session_path, &CommandArgs::optional_text, "sessionPath")
      .read(create.developer_instructions, &CommandArgs::optional_text, "developerInstructions")
      .read(create.active_skill_names, &CommandArgs::optional_text_list, "activeSkillNames")
      .read(create.expert_references, &CommandArgs::optional_json, "expertReferences")
      .read(create.enabled_skill_names, &CommandArgs::optional_text_list, "enabledSkillNames")
      .read(create.fast_mode, &CommandArgs::optional_boolean, "fastMode")
      .read(create.approval_mode, &CommandArgs::optional_text, "approvalMode")
      .read(create.image_generation_enabled, &CommandArgs::optional_boolean, "imageGenerationEnabled")
      .read(create.allow_host_tools, &CommandArgs::optional_text_list, "allowHostTools")
      .json_list(create.available_models, "availableModels")
      .read(create.expert_ids, &CommandArgs::optional_text_list, "expertIds")
      .read(create.collaboration_mode, &CommandArgs::optional_text, "collaborationMode")
      .read(create.goal_mode, &CommandArgs::optional_boolean, "goalMode")
      .read(create.browser_enabled, &CommandArgs::optional_boolean, "browserEnabled")
      .read(create.folder_enabled, &CommandArgs::optional_boolean, "folderEnabled")
      .read(create.user_input_enabled, &CommandArgs::optional_boolean, "userInputEnabled")
      .read(create.plan_yolo_phase, &CommandArgs::optional_text, "planYoloPhase")
      .read(create.planning, &CommandArgs::optional_boolean, "planning");
  return decoder.finish(std::move(create));
}

Result<PiTaskPromptArgs> decode_pi_task_prompt_args(CommandArgs const& args) {
  PiTaskPromptArgs prompt;
  Decoder decoder(args);
  decoder.read(prompt.task_id, &CommandArgs::text, "taskId")
      .read(prompt.text, &CommandArgs::text, "text")
      .read(prompt.request_id, &CommandArgs::optional_text, "requestId")
      .read(prompt.images, &CommandArgs::optional_text_list, "images")
      .read(prompt.streaming_behavior, &CommandArgs::optional_text, "streamingBehavior")
      .read(prompt.operation, &CommandArgs::optional_text, "operation")
      .read(prompt.model, &CommandArgs::optional_text, "model")
      .read(prompt.model_config, &CommandArgs::optional_json, "modelConfig")
      .read(prompt.provider, &CommandArgs::optional_text, "provider")
      .read(prompt.effort, &CommandArgs::optional_text, "effort")
      .read(prompt.mode, &CommandArgs::optional_text, "mode")
      .read(prompt.enabled, &CommandArgs::optional_boolean, "enabled")
      .read(prompt.entry_id, &CommandArgs::optional_text, "entryId")
      .read(prompt.instructions, &CommandArgs::optional_text, "instructions")
      .read(prompt.fast_mode, &CommandArgs::optional_boolean, "fastMode")
      .read(prompt.image_generation_enabled, &CommandArgs::optional_boolean, "imageGenerationEnabled")
      .read(prompt.plan_yolo_phase, &CommandArgs::optional_text, "planYoloPhase")
      .read(prompt.planning, &CommandArgs::optional_boolean, "planning");
  return decoder.finish(std::move(prompt));
}

Result<PiToolResultArgs> decode_pi_tool_result_args(CommandArgs const& args) {
  PiToolResultArgs tool_result;
  Decoder decoder(args);
  decoder.read(tool_result.task_id, &CommandArgs::text, "taskId")
      .read(tool_result.tool_call_id, &CommandArgs::text, "toolCallId")
      .read(tool_result.result, &CommandArgs::optional_json, "result")
      .read(tool_result.error, &CommandArgs::optional_text, "error");
  return decoder.finish(std::move(tool_result));
}

}  // namespace orv
