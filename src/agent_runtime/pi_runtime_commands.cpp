#include "agent_runtime/pi_runtime_commands.h"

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

Result<Json> null_or_error(Status status) {
  if (!status) return fail(std::move(status.error()));
  return Json(nullptr);
}

}  // namespace

Result<Json> pi_task_abort(AppHandle& app, PiRuntimeState const& state, std::string const& task_id) {
  return null_or_error(abort_pi_task(*pi_runtime_host(app), state, task_id));
}

Result<Json> pi_task_close(AppHandle& app, PiRuntimeState const& state, PiWorkspaceRegistry const& workspaces,
                           std::string const& task_id) {
  return null_or_error(close_pi_task(*pi_runtime_host(app), state, workspaces, task_id));
}

Result<Json> pi_task_status(PiRuntimeState const& state, std::string const& task_id) {
  return read_pi_task_status(state, task_id);
}

void register_pi_runtime_commands(CommandHandlers& handlers) {
  handlers.set("pi_task_create", [](CommandCall& call) -> Result<Json> {
    auto state = call.state<PiRuntimeState>("state");
    if (!state) return fail(state.error());
    auto workspaces = call.state<PiWorkspaceRegistry>("workspaces");
    if (!workspaces) return fail(workspaces.error());
    auto args = decode_pi_task_create_args(call.args());
    if (!args) return fail(args.error());
    return null_or_error(create_pi_task(call.app(), **state, **workspaces, *args));
  });
  handlers.set("pi_task_prompt", [](CommandCall& call) -> Result<Json> {
    auto state = call.state<PiRuntimeState>("state");
    if (!state) return fail(state.error());
    auto args = decode_pi_task_prompt_args(call.args());
    if (!args) return fail(args.error());
    return null_or_error(prompt_pi_task(*pi_runtime_host(call.app()), **state, *args));
  });
  handlers.set("pi_task_tool_result", [](CommandCall& call) -> Result<Json> {
    auto state = call.state<PiRuntimeState>("state");
    if (!state) return fail(state.error());
    auto args = decode_pi_tool_result_args(call.args());
    if (!args) return fail(args.error());
    return null_or_error(send_pi_tool_result(*pi_runtime_host(call.app()), **state, *args));
  });
  handlers.set("pi_task_abort", [](CommandCall& call) -> Result<Json> {
    auto state = call.state<PiRuntimeState>("state");
    if (!state) return fail(state.error());
    auto task_id = call.args().text("taskId");
    if (!task_id) return fail(task_id.error());
    return pi_task_abort(call.app(), **state, *task_id);
  });
  handlers.set("pi_task_close", [](CommandCall& call) -> Result<Json> {
    auto state = call.state<PiRuntimeState>("state");
    if (!state) return fail(state.error());
    auto workspaces = call.state<PiWorkspaceRegistry>("workspaces");
    if (!workspaces) return fail(workspaces.error());
    auto task_id = call.args().text("taskId");
    if (!task_id) return fail(task_id.error());
    return pi_task_close(call.app(), **state, **workspaces, *task_id);
  });
  handlers.set("pi_task_status", [](CommandCall& call) -> Result<Json> {
    auto state = call.state<PiRuntimeState>("state");
    if (!state) return fail(state.error());
    auto task_id = call.args().text("taskId");
    if (!task_id) return fail(task_id.error());
    return pi_task_status(**state, *task_id);
  });
}

}  // namespace orv
