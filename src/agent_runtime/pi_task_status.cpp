/*
 * Reports one task's process as JSON, reading the registry entry and its shared counters while the
 * registry lock is held.
 */
#include "agent_runtime/pi_task_status.h"

namespace orv {

Result<Json> read_pi_task_status(PiRuntimeState const& state, std::string const& task_id) {
  auto processes = state.lock();
  if (!processes) return fail(std::string(kPiRuntimeLockFailedText));
  Json status = Json::object();
  auto const found = (*processes)->find(task_id);
  if (found == (*processes)->end()) {
    status["alive"] = false;
    status["present"] = false;
    return status;
  }
  PiTaskProcess& process = found->second;
  // No exit status yet means the child still runs. An exited child whose entry remains is
  // therefore present but not alive.
  bool const alive = !process.child.try_wait().has_value();
  status["alive"] = alive;
  status["generation"] = process.generation;
  status["lastSequence"] = process.cells->last_sequence.load();
  status["present"] = true;
  if (alive) {
    status["closing"] = process.closing();
    status["lastActivityMs"] = process.cells->last_activity_ms.load();
  }
  return status;
}

}  // namespace orv
