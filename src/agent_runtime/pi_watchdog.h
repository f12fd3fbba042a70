#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_runtime/pi_runtime_state.h"

namespace orv {

class PiRuntimeHost;

inline constexpr std::string_view kPiWatchdogMessage = "Pi Worker 超过阶段期限无可信进展，已终止";

// True when a stage with `deadline_ms` (0 = none) has been idle for longer than that. Both times are on the
// steady clock (pi_steady_ms); a progress time later than now counts as no idle time.
bool pi_watchdog_should_fire(std::uint64_t now_ms, std::uint64_t last_progress_ms, std::uint64_t deadline_ms);

struct PiWatchdog {
  std::shared_ptr<PiRuntimeHost> host;
  PiRuntimeState state;
  std::string task_id;
  std::uint64_t generation = 0;
  std::shared_ptr<PiTaskCells> cells;
};

// Thread body: every period, ends the task when its stage deadline has passed without progress (kills the
// process group and reports a "runtime_error" of phase "watchdog"). Ends when `stopped` is set.
void watch_pi_task_progress(PiWatchdog watchdog);

}  // namespace orv
