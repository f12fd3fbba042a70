/*
 * Ends a task whose current stage has gone too long without progress. The watching thread polls
 * atomics in the shared cells and takes the registry lock only once the deadline has passed. It
 * fires at most once, then the thread ends.
 */
#include "agent_runtime/pi_watchdog.h"

#include <thread>

#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_runtime_output.h"
#include "support/json.h"

namespace orv {

namespace {

Json watchdog_event() {
  Json event = Json::object();
  event["message"] = std::string(kPiWatchdogMessage);
  event["phase"] = "watchdog";
  event["terminalCandidate"] = true;
  event["type"] = "runtime_error";
  Json payload = Json::object();
  payload["event"] = std::move(event);
  return payload;
}

void fire(PiWatchdog const& watchdog) {
  watchdog.cells->stage_deadline_ms.store(0);
  watchdog.cells->stopped.store(true);
  auto processes = watchdog.state.lock();
  if (!processes) return;
  auto const found = (*processes)->find(watchdog.task_id);
  // A later process may run under the same task id, and the generation keeps this watchdog from
  // ending it. A process already closing gets no second end or error event.
  if (found == (*processes)->end() || found->second.generation != watchdog.generation ||
      found->second.closing()) {
    return;
  }
  PiTaskProcess& process = found->second;
  // Under the registry mutex: no output of the process is forwarded after this point.
  process.mark_closing();
  process.end();
  emit_pi_task_event(*watchdog.host, watchdog.task_id, watchdog_event(), watchdog.generation);
}

}  // namespace

bool pi_watchdog_should_fire(std::uint64_t now_ms, std::uint64_t last_progress_ms, std::uint64_t deadline_ms) {
  if (deadline_ms == 0) return false;
  // The times are unsigned, so a plain subtraction would wrap to a huge idle time. With a deadline
  // of 1000 and progress at 5000, 6000 does not fire but 6001 does.
  std::uint64_t const idle_ms = now_ms > last_progress_ms ? now_ms - last_progress_ms : 0;
  return idle_ms > deadline_ms;
}

void watch_pi_task_progress(PiWatchdog watchdog) {
  auto const period = watchdog.state.settings().watchdog_period;
  for (;;) {
    std::this_thread::sleep_for(period);
    if (watchdog.cells->stopped.load()) return;
    std::uint64_t const deadline_ms = watchdog.cells->stage_deadline_ms.load();
    // No stage is being timed now, but a later one may set a deadline, so the thread keeps
    // polling.
    if (deadline_ms == 0) continue;
    auto const now_ms = pi_steady_ms(watchdog.state.clock());
    if (!pi_watchdog_should_fire(now_ms, watchdog.cells->last_progress_steady_ms.load(), deadline_ms)) continue;
    fire(watchdog);
    return;
  }
}

}  // namespace orv
