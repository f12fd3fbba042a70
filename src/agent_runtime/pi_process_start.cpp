/*
 * Spawns a child with piped streams and enters it in the shared task table, where other threads
 * find it by task id and generation. The order of steps matters: the entry is in the table before
 * the output readers start, because they forward nothing without it. The workspace is recorded
 * before them too, since the standard-output reader removes that record when it ends. A failure
 * after the insert takes the entry out again.
 */
#include "agent_runtime/pi_process_start.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent_runtime/pi_job.h"
#include "agent_runtime/pi_runtime_output.h"
#include "agent_runtime/pi_task_close.h"
#include "agent_runtime/pi_watchdog.h"
#include "support/text.h"

namespace orv {

Result<std::uint64_t> start_pi_process(std::shared_ptr<PiRuntimeHost> host, PiRuntimeState const& state,
                                       PiWorkspaceRegistry const& workspaces, PiProcessStart start) {
  ignore_sigpipe();  // a child that ends while a frame is written gives EPIPE, not a signal
  start.spawn.stdin_mode = StdioMode::Pipe;
  start.spawn.stdout_mode = StdioMode::Pipe;
  start.spawn.stderr_mode = StdioMode::Pipe;
  start.spawn.new_process_group = true;
  start.spawn.die_with_parent = true;
  auto const launcher =
      state.settings().job_launcher ? *state.settings().job_launcher : pi_job_launcher_beside_program().value_or("");
  // Kept before run_in_pi_job gets the options, so that the error names the program asked for; the
  // prefix stripped below comes from the options as they were spawned.
  std::string const program = start.spawn.executable.string();
  bool const in_job = !launcher.empty();
  if (in_job) run_in_pi_job(start.spawn, launcher);
  auto spawned = Child::spawn(start.spawn);
  if (!spawned) {
    // The spawner names the program before its system error; the message names it once.
    std::string reason = std::move(spawned.error());
    auto const executable = start.spawn.executable.string();
    if (reason.starts_with(executable + ": ")) reason.erase(0, executable.size() + 2);
    return fail(fmt::format("Pi Runtime 启动失败（{}）：{}", utf8_lossy(program), reason));
  }

  UniqueFd stdout_pipe = spawned->take_stdout();
  UniqueFd stderr_pipe = spawned->take_stderr();
  PiTaskProcess process{
      .child = std::move(*spawned),
      .cells = std::make_shared<PiTaskCells>(),
      .stdin_pipe = nullptr,
      .generation = take_pi_process_generation(),
      .in_job = in_job,
  };
  process.stdin_pipe = std::make_shared<PiTaskStdin>(process.child.take_stdin());
  note_pi_progress(*process.cells, state.clock());
  // Both are copied now because process is moved into the table, and the threads started below
  // still need them.
  auto const generation = process.generation;
  auto const cells = process.cells;

  {
    auto processes = state.lock();
    if (!processes || (*processes)->contains(start.task_id)) {
      // Read before reset() empties the handle. The registry is released first, so that ending the
      // unwanted child does not hold up other tasks.
      bool const poisoned = !processes;
      processes.reset();
      process.stdin_pipe->close();
      process.end();
      if (poisoned) return fail(std::string(kPiRuntimeLockFailedText));
      return fail("Pi 任务正在创建，请稍候");
    }
    (*processes)->emplace(start.task_id, std::move(process));
  }

  std::thread(watch_pi_task_progress, PiWatchdog{host, state, start.task_id, generation, cells}).detach();
  if (auto recorded = workspaces.insert(start.task_id, std::move(start.workspace)); !recorded) {
    // The entry may be gone or replaced by now, hence the check of the generation. It is moved out
    // under the lock and terminated once the lock has been released.
    std::optional<PiTaskProcess> taken;
    if (auto processes = state.lock()) {
      if (auto const found = (*processes)->find(start.task_id);
          found != (*processes)->end() && found->second.generation == generation) {
        taken.emplace(std::move(found->second));
        (*processes)->erase(found);
      }
    }
    if (taken) terminate_pi_process(std::move(*taken));
    return fail(recorded.error());
  }
  std::thread(read_pi_stdout,
              PiOutputReader{host, state, workspaces, start.task_id, generation, cells, std::move(stdout_pipe)})
      .detach();
  std::thread(read_pi_stderr,
              PiOutputReader{host, state, workspaces, start.task_id, generation, nullptr, std::move(stderr_pipe)})
      .detach();
  return generation;
}

}  // namespace orv
