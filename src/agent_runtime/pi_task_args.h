#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class CommandArgs;

// The arguments of "pi_task_create", decoded by type only: trimming, checks and defaults belong to the body.
struct PiTaskCreateArgs {
  std::string task_id;
  std::string cwd;
  std::optional<std::string> model;
  std::optional<Json> model_config;
  std::optional<std::string> provider;
  std::optional<std::string> effort;
  std::optional<std::string> session_path;
  std::optional<std::string> developer_instructions;
  std::optional<std::vector<std::string>> active_skill_names;
  std::optional<Json> expert_references;
  std::optional<std::vector<std::string>> enabled_skill_names;
  std::optional<bool> fast_mode;
  std::optional<std::string> approval_mode;
  std::optional<bool> image_generation_enabled;
  std::optional<std::vector<std::string>> allow_host_tools;
  std::optional<std::vector<Json>> available_models;
  std::optional<std::vector<std::string>> expert_ids;
  std::optional<std::string> collaboration_mode;
  std::optional<bool> goal_mode;
  std::optional<bool> browser_enabled;
  std::optional<bool> folder_enabled;
  std::optional<bool> user_input_enabled;
  std::optional<std::string> plan_yolo_phase;
  std::optional<bool> planning;
};

struct PiTaskPromptArgs {
  std::string task_id;
  std::string text;
  std::optional<std::string> request_id;
  std::optional<std::vector<std::string>> images;
  std::optional<std::string> streaming_behavior;
  std::optional<std::string> operation;
  std::optional<std::string> model;
  std::optional<Json> model_config;
  std::optional<std::string> provider;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<bool> enabled;
  std::optional<std::string> entry_id;
  std::optional<std::string> instructions;
  std::optional<bool> fast_mode;
  std::optional<bool> image_generation_enabled;
  std::optional<std::string> plan_yolo_phase;
  std::optional<bool> planning;
};

struct PiToolResultArgs {
  std::string task_id;
  std::string tool_call_id;
  std::optional<Json> result;
  std::optional<std::string> error;
};

// Each decodes the keys in the command's parameter order and stops at the first bad one with its text.
Result<PiTaskCreateArgs> decode_pi_task_create_args(CommandArgs const& args);
Result<PiTaskPromptArgs> decode_pi_task_prompt_args(CommandArgs const& args);
Result<PiToolResultArgs> decode_pi_tool_result_args(CommandArgs const& args);

}  // namespace orv
