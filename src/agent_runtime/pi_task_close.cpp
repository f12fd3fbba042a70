#include "agent_runtime/pi_task_close.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent_runtime/pi_command_frames.h"
#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_runtime_log.h"
#include "host/app_handle.h"

namespace orv {

Status close_pi_task(PiRuntimeHost& host, PiRuntimeState const& state, PiWorkspaceRegistry const& workspaces,
                     std::string const& task_id) {
  append_pi_runtime_log(host, "core_close_start", task_id, "pi_task_close");
  auto lifecycle = pi_lifecycle_lock().lock();
  if (!lifecycle) return fail(std::string(kPiLifecycleLockFailedText));

  if (auto processes = state.lock()) {
    if (auto const found = (*processes)->find(task_id); found != (*processes)->end()) found->second.mark_closing();
  }

  // A child that does not read its input must not hold the close up for longer than its grace time.
  auto const close_wait = state.settings().close_wait;
  auto const sent = send_pi_command(host, state, task_id, "close",
                                    Json{{"requestId", fmt::format("close:{}", task_id)}},
                                    std::chrono::steady_clock::now() + close_wait);

  std::optional<PiTaskProcess> taken;
  {
    auto processes = state.lock();
    if (!processes) return fail(std::string(kPiRuntimeLockFailedText));
    if (auto const found = (*processes)->find(task_id); found != (*processes)->end()) {
      taken.emplace(std::move(found->second));
      (*processes)->erase(found);
    }
  }
  // Out of the registry, nothing of the process reaches the interface any more, and the wait below holds
  // up no other task; the lifecycle lock keeps a new process of this task from starting meanwhile.
  if (taken) {
    taken->cells->stopped.store(true);
    (void)taken->child.wait_for(close_wait);
    taken->stdin_pipe->close();
    taken->end();  // the whole job on a time-out; what the runtime left behind otherwise
  }

  ORV_TRY(workspaces.remove(task_id));
  append_pi_runtime_log(host, "core_task_unregistered", task_id, "pi process removed");
  if (!sent) append_pi_runtime_log(host, "core_close_send_failed", task_id, sent.error());
  return ok();
}

void terminate_pi_process(PiTaskProcess process) {
  process.cells->stopped.store(true);
  process.stdin_pipe->close();
  process.end();
}

void reap_pi_processes(PiRuntimeHost& host, PiRuntimeState const& state) {
  std::vector<PiTaskProcess> taken;
  {
    auto processes = state.lock();
    if (!processes) return;
    taken.reserve((*processes)->size());
    for (auto& [task_id, process] : **processes) taken.push_back(std::move(process));
    (*processes)->clear();
  }
  for (auto& process : taken) terminate_pi_process(std::move(process));
  if (!taken.empty()) append_pi_runtime_log(host, "core_shutdown_reap", "", fmt::format("count={}", taken.size()));
}

void reap_pi_processes_on_exit(AppHandle& app) {
  auto state = app.state().try_get<PiRuntimeState>();
  if (!state) return;
  auto host = pi_runtime_host(app);
  reap_pi_processes(*host, *state);
}

}  // namespace orv
