#include "agent_runtime/pi_command_frames.h"

#include <fmt/format.h>

#include "agent_runtime/pi_runtime_host.h"
#include "agent_runtime/pi_runtime_log.h"
#include "agent_runtime/pi_runtime_output.h"
#include "support/crypto.h"
#include "support/text.h"

namespace orv {

namespace {

// A runtime that did not take a command frame in time is stuck: it ends as the watchdog ends one, unless
// its entry has been replaced or is closing meanwhile. The output reader then unregisters it.
void fail_stuck_runtime(PiRuntimeHost& host, PiRuntimeState const& state, std::string const& task_id,
                        std::uint64_t generation) {
  auto processes = state.lock();
  if (!processes) return;
  auto const found = (*processes)->find(task_id);
  if (found == (*processes)->end() || found->second.generation != generation || found->second.closing()) return;
  PiTaskProcess& process = found->second;
  process.mark_closing();
  process.cells->stopped.store(true);
  process.end();
  Json event = Json::object();
  event["message"] = std::string(kPiWriteTimeoutText);
  event["phase"] = "write";
  event["terminalCandidate"] = true;
  event["type"] = "runtime_error";
  Json payload = Json::object();
  payload["event"] = std::move(event);
  emit_pi_task_event(host, task_id, std::move(payload), generation);
}

}  // namespace

std::uint64_t pi_stage_deadline_ms(std::string_view command) {
  if (command == "abort") return 10'000;
  if (command == "create") return 15'000;
  if (command == "prompt" || command == "tool_result") return 180'000;
  return 0;
}

void stage_deadline_for_command(std::string_view command, PiTaskCells& cells, Clock& clock) {
  note_pi_progress(cells, clock);
  cells.stage_deadline_ms.store(pi_stage_deadline_ms(command));
}

Result<std::string> pi_control_frame(std::string_view task_id, std::string_view command, Json payload) {
  Json frame = Json::object();
  auto const request_id = payload.is_object() ? payload.find("requestId") : payload.end();
  if (payload.is_object() && request_id != payload.end() && request_id->is_string() &&
      !trim_unicode_whitespace(request_id->get_ref<std::string const&>()).empty()) {
    frame["id"] = *request_id;
  } else {
    auto uuid = ORV_TRY(uuid_v4());
    frame["id"] = fmt::format("{}-{}-{}", task_id, command, uuid);
  }
  frame["command"] = std::string(command);
  frame["taskId"] = std::string(task_id);
  if (payload.is_object()) {
    for (auto& [key, value] : payload.items()) frame[key] = std::move(value);
  }
  return to_compact_json(frame);
}

Status send_pi_command(PiRuntimeHost& host, PiRuntimeState const& state, std::string const& task_id,
                       std::string_view command, Json payload,
                       std::optional<std::chrono::steady_clock::time_point> write_deadline) {
  // The frame depends only on its arguments: it is built before the registry is locked, and its size is
  // reported only after the registry checks, in their order.
  auto frame = pi_control_frame(task_id, command, std::move(payload));

  std::shared_ptr<PiTaskStdin> input;
  std::shared_ptr<PiTaskCells> cells;
  std::uint64_t generation = 0;
  {
    auto processes = state.lock();
    if (!processes) return fail(std::string(kPiRuntimeLockFailedText));
    auto const found = (*processes)->find(task_id);
    if (found == (*processes)->end()) {
      processes.reset();
      append_pi_runtime_log(host, "core_task_missing", task_id, command);
      return fail("Pi 任务不存在");
    }
    PiTaskProcess& process = found->second;
    if (process.closing() && command != "close") return fail("Pi 任务正在关闭，请稍候");
    if (auto const exited = process.child.try_wait()) {
      auto const status_text = pi_exit_status_text(*exited);
      processes.reset();
      append_pi_runtime_log(host, "core_child_exited", task_id, status_text);
      return fail(fmt::format("Pi Runtime 已退出（{}），请检查 pi-task-log 中的启动错误", status_text));
    }
    if (!frame) return fail(frame.error());
    if (frame->size() > kMaxPiFrameBytes) {
      return fail(fmt::format("Pi 控制帧超过 32MiB 上限（{} 字节），请减少图片体积或数量", frame->size()));
    }
    input = process.stdin_pipe;
    cells = process.cells;
    generation = process.generation;
  }

  // The write happens outside the registry mutex, under the task's own writer lock: a child that does not
  // read its input holds up only the writers of its own task, never other tasks, readers or close.
  frame->push_back('\n');
  auto const kind = command == "close" ? PiTaskStdin::FrameKind::Close : PiTaskStdin::FrameKind::Command;
  std::optional<std::chrono::milliseconds> stall_limit;
  if (!write_deadline && kind == PiTaskStdin::FrameKind::Command) {
    stall_limit = kPiFrameWriteLimit;
    write_deadline = std::chrono::steady_clock::now() + kPiFrameWriteLimit;
  }
  bool timed_out = false;
  auto written = input->write_frame(*frame, kind, [&] {
    stage_deadline_for_command(command, *cells, state.clock());
    append_pi_runtime_log(host, "core_command_sent", task_id, command);
  }, write_deadline, &timed_out, stall_limit);
  if (written || !timed_out || kind != PiTaskStdin::FrameKind::Command) return written;
  append_pi_runtime_log(host, "core_write_timeout", task_id, command);
  fail_stuck_runtime(host, state, task_id, generation);
  return fail(std::string(kPiWriteTimeoutText));
}

Status abort_pi_task(PiRuntimeHost& host, PiRuntimeState const& state, std::string const& task_id) {
  return send_pi_command(host, state, task_id, "abort", Json{{"requestId", fmt::format("abort:{}", task_id)}});
}

}  // namespace orv
