/*
 * Connects task commands to the functions that do the work. The functions ending in _command fetch
 * the shared state from the call and pass it on with the decoded arguments; abort, close and
 * status go through the plain functions above them, so both ways in share one body. No state is
 * kept here.
 */
#include "agent_runtime/pi_runtime_commands.h"

#include "agent_runtime/commands.gen.h"
#include "agent_runtime/pi_command_frames.h"
#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_task_args.h"
#include "agent_runtime/pi_task_close.h"
#include "agent_runtime/pi_task_create.h"
#include "agent_runtime/pi_task_prompt.h"
#include "agent_runtime/pi_task_status.h"
#include "command/command_call.h"

namespace orv {

namespace {

// Success carries no value, so it becomes JSON null; a failure keeps its text.
Result<Json> null_or_error(Status status) {
  if (!status) return fail(std::move(status.error()));
  return Json(nullptr);
}

}  // namespace

// The host is made for this one call. The temporary pointer lives until the full expression ends,
// so the reference passed on holds throughout abort_pi_task.
Result<Json> pi_task_abort(AppHandle& app, PiRuntimeState const& state, std::string const& task_id) {
  return null_or_error(abort_pi_task(*pi_runtime_host(app), state, task_id));
}

Result<Json> pi_task_close(AppHandle& app, PiRuntimeState const& state, PiWorkspaceRegistry const& workspaces,
                           std::string const& task_id) {
  return null_or_error(close_pi_task(*pi_runtime_host(app), state, workspaces, task_id));
}

// Answers a record rather than null, so it bypasses null_or_error.
Result<Json> pi_task_status(PiRuntimeState const& state, std::string const& task_id) {
  return read_pi_task_status(state, task_id);
}

// Creation is handed the application itself, where the prompt and tool-result commands pass a host
// made from it.
Result<OrderedJson> pi_task_create_command(CommandCall& call, PiTaskCreateArgs& args) {
  auto state = ORV_TRY(call.state<PiRuntimeState>("state"));
  auto workspaces = ORV_TRY(call.state<PiWorkspaceRegistry>("workspaces"));
  return null_or_error(create_pi_task(call.app(), *state, *workspaces, args));
}

Result<OrderedJson> pi_task_prompt_command(CommandCall& call, PiTaskPromptArgs& args) {
  auto state = ORV_TRY(call.state<PiRuntimeState>("state"));
  return null_or_error(prompt_pi_task(*pi_runtime_host(call.app()), *state, args));
}

Result<OrderedJson> pi_task_tool_result_command(CommandCall& call, PiTaskToolResultArgs& args) {
  auto state = ORV_TRY(call.state<PiRuntimeState>("state"));
  return null_or_error(send_pi_tool_result(*pi_runtime_host(call.app()), *state, args));
}

Result<OrderedJson> pi_task_abort_command(CommandCall& call, PiTaskAbortArgs& args) {
  auto state = ORV_TRY(call.state<PiRuntimeState>("state"));
  return pi_task_abort(call.app(), *state, args.task_id);
}

// Closing needs the workspace registry besides the state, unlike aborting.
Result<OrderedJson> pi_task_close_command(CommandCall& call, PiTaskCloseArgs& args) {
  auto state = ORV_TRY(call.state<PiRuntimeState>("state"));
  auto workspaces = ORV_TRY(call.state<PiWorkspaceRegistry>("workspaces"));
  return pi_task_close(call.app(), *state, *workspaces, args.task_id);
}

Result<OrderedJson> pi_task_status_command(CommandCall& call, PiTaskStatusArgs& args) {
  auto state = ORV_TRY(call.state<PiRuntimeState>("state"));
  return pi_task_status(*state, args.task_id);
}

}  // namespace orv
