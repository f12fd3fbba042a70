#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent_runtime/pi_runtime_state.h"
#include "support/files.h"
#include "support/json.h"
#include "support/result.h"
#include "workspace/pi_workspace.h"

namespace orv {

class PiRuntimeHost;

inline constexpr std::string_view kPiTaskEventName = "pi-task-event";
inline constexpr std::string_view kPiTaskLogName = "pi-task-log";

// Checks one parsed line of runtime output: an event of this task with a type and, when it carries a
// checked sequence, one above `highest_sequence` (which it then raises), or a command response. Fails with
// the protocol error's text.
Status check_pi_runtime_message(Json const& message, std::string_view task_id, std::uint64_t& highest_sequence);

enum class PiRuntimeProgress { None, Activity, StageEnd };
// What a valid message tells the watchdog: activity refreshes the last-activity time, a stage end also
// clears the deadline.
PiRuntimeProgress pi_runtime_progress(Json const& message);

// Sends the envelope {connectionId, payload, protocolVersion, taskId} as "pi-task-event", then as
// "pi-task-log". An `event` object without its own connectionId gets the generation. Emission failures are
// ignored.
void emit_pi_task_event(PiRuntimeHost& host, std::string_view task_id, Json payload, std::uint64_t connection_id);

// Emits only while the task's entry is this generation's and not closing, with the registry mutex held, so
// output keeps its order and nothing of a closing or replaced process reaches the interface.
void forward_pi_output(PiRuntimeState const& state, PiRuntimeHost& host, std::string const& task_id,
                       std::uint64_t generation, Json payload);

// What each output reader thread of one runtime process holds.
struct PiOutputReader {
  std::shared_ptr<PiRuntimeHost> host;
  PiRuntimeState state;
  PiWorkspaceRegistry workspaces;
  std::string task_id;
  std::uint64_t generation = 0;
  std::shared_ptr<PiTaskCells> cells;  // unused by the standard-error reader
  UniqueFd pipe;
};

// Thread body over the child's standard output: validates, counts and forwards every line; at the end of
// output or at the first protocol error it reports, ends the process and unregisters it (only its own
// generation).
void read_pi_stdout(PiOutputReader reader);

// Thread body over the child's standard error: every line becomes a "runtime_stderr" event.
void read_pi_stderr(PiOutputReader reader);

}  // namespace orv
