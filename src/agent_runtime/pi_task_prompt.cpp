/*
 * Builds the JSON payloads for prompts and tool results and sends each as one frame to the runtime
 * of the task named in the arguments. Building is separate from sending, so the payload functions
 * touch no process, and a prompt whose payload fails is never sent.
 */
#include "agent_runtime/pi_task_prompt.h"

#include <fmt/format.h>

#include "agent_runtime/pi_command_frames.h"
#include "support/crypto.h"

namespace orv {

namespace {

template <typename T>
Json or_null(std::optional<T> const& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Result<Json> pi_prompt_payload(PiTaskPromptArgs const& args) {
  std::string request_id;
  // Only an absent id is generated, so an empty one stays empty. The uuid keeps two prompts of one
  // task apart; if it cannot be made, the error is returned.
  if (args.request_id) {
    request_id = *args.request_id;
  } else {
    auto uuid = ORV_TRY(uuid_v4());
    request_id = fmt::format("prompt:{}:{}", args.task_id, uuid);
  }
  return Json{
      {"requestId", request_id},
      {"text", args.text},
      {"images", or_null(args.images)},
      {"streamingBehavior", or_null(args.streaming_behavior)},
      {"operation", or_null(args.operation)},
      {"model", or_null(args.model)},
      {"modelConfig", or_null(args.model_config)},
      {"provider", or_null(args.provider)},
      {"effort", or_null(args.effort)},
      {"mode", or_null(args.mode)},
      {"enabled", or_null(args.enabled)},
      {"entryId", or_null(args.entry_id)},
      {"instructions", or_null(args.instructions)},
      {"fastMode", or_null(args.fast_mode)},
      {"imageGenerationEnabled", or_null(args.image_generation_enabled)},
      {"planYoloPhase", or_null(args.plan_yolo_phase)},
      {"planning", or_null(args.planning)},
  };
}

Json pi_tool_result_payload(PiToolResultArgs const& args) {
  // The id is derived, not random: task "t1" with call "c7" gives "tool-result:t1:c7" each time.
  // Result and error are passed on unchecked, so both may be null or both set.
  return Json{
      {"requestId", fmt::format("tool-result:{}:{}", args.task_id, args.tool_call_id)},
      {"toolCallId", args.tool_call_id},
      {"result", or_null(args.result)},
      {"error", or_null(args.error)},
  };
}

Status prompt_pi_task(PiRuntimeHost& host, PiRuntimeState const& state, PiTaskPromptArgs const& args) {
  auto payload = ORV_TRY(pi_prompt_payload(args));
  return send_pi_command(host, state, args.task_id, "prompt", std::move(payload));
}

Status send_pi_tool_result(PiRuntimeHost& host, PiRuntimeState const& state, PiToolResultArgs const& args) {
  return send_pi_command(host, state, args.task_id, "tool_result", pi_tool_result_payload(args));
}

}  // namespace orv
