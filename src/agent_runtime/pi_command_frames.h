#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_runtime/pi_runtime_state.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class PiRuntimeHost;

// The longest control frame, in bytes of its JSON text without the line feed.
inline constexpr std::size_t kMaxPiFrameBytes = 32 * 1024 * 1024;
// How long a command frame may wait for a runtime that takes none of it (counted anew whenever the runtime
// takes part of the frame). Past it the call fails and the runtime is treated as failed: it is ended and a
// "runtime_error" of phase "write" is shown.
inline constexpr std::chrono::milliseconds kPiFrameWriteLimit{5000};
inline constexpr std::string_view kPiWriteTimeoutText = "Pi Runtime 5 秒内未读取命令，任务已结束";

// Longest silence allowed after writing `command`, in ms; 0 = no deadline.
std::uint64_t pi_stage_deadline_ms(std::string_view command);
// Every frame counts as activity and replaces the stage deadline with the command's own.
void stage_deadline_for_command(std::string_view command, PiTaskCells& cells, Clock& clock);

// The compact JSON text of one control frame (no line feed, not checked against the size limit): `id`,
// `command` and `taskId`, then the payload's members, which win on equal keys. `id` is the payload's
// `requestId` when that is a string that is not blank, else "<task id>-<command>-<uuid v4>".
Result<std::string> pi_control_frame(std::string_view task_id, std::string_view command, Json payload);

// Writes one frame to the task's child and starts the command's stage. Fire-and-forget: answers arrive
// through the output reader. A `write_deadline` bounds the wait for a child that does not read its input;
// without one, a command frame gets kPiFrameWriteLimit as a stall limit and a close frame waits until the
// input is closed.
Status send_pi_command(PiRuntimeHost& host, PiRuntimeState const& state, std::string const& task_id,
                       std::string_view command, Json payload,
                       std::optional<std::chrono::steady_clock::time_point> write_deadline = std::nullopt);

// The "abort" frame, with requestId "abort:<task id>".
Status abort_pi_task(PiRuntimeHost& host, PiRuntimeState const& state, std::string const& task_id);

}  // namespace orv
