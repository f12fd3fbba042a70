/*
 * Turns the output of a runtime process into interface events. The standard-output reader parses
 * each line, checks it, updates the cells shared with the watchdog and forwards it; the
 * standard-error reader only wraps lines as events. Forwarding compares the generation under the
 * registry lock, so a reader left over from a replaced process cannot speak for the new one. The
 * end of standard output, or the first bad line, leads to finish_stdout_reader, which reports it
 * and cleans up after the process.
 */
#include "agent_runtime/pi_runtime_output.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "agent_runtime/pi_line_reader.h"
#include "agent_runtime/pi_runtime_host.h"

namespace orv {

namespace {

// A type missing from this list is still forwarded, but does not refresh the activity time.
constexpr auto kActivityTypes = std::to_array<std::string_view>({
    "agent_start", "agent_end", "agent_settled", "turn_start", "message_start", "message_update",
    "message_end", "runtime_ready", "runtime_error", "runtime_exit", "host_tool_call", "auto_retry_start",
    "auto_retry_end", "subagent_progress", "subagent_lifecycle", "tool_execution_start",
    "tool_execution_update", "tool_execution_end", "user_input_request", "extension_ui_request",
});
// Each name must also be in kActivityTypes: pi_runtime_progress tests that list first, and a name
// found only here would count as None.
constexpr auto kStageEndingTypes = std::to_array<std::string_view>({
    "runtime_ready", "agent_settled", "runtime_exit", "user_input_request", "extension_ui_request",
});

bool contains(auto const& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A sequence that is checked: an integer from 1 up. Others (absent, 0, negative, fractional) pass unchecked.
std::optional<std::uint64_t> checked_sequence(Json const& value) {
  // Unsigned is asked first because is_number_integer also holds for unsigned values, and those
  // above the signed 64-bit range would not fit the second branch.
  if (value.is_number_unsigned()) {
    auto const sequence = value.get<std::uint64_t>();
    if (sequence > 0) return sequence;
  } else if (value.is_number_integer()) {
    auto const sequence = value.get<std::int64_t>();
    if (sequence > 0) return static_cast<std::uint64_t>(sequence);
  }
  return std::nullopt;
}

// Builds a payload with an "event" object like those the runtime sends, so emit_pi_task_event can
// add the connection id to it.
Json made_up_event(std::string_view type, std::string_view message) {
  Json event = Json::object();
  event["message"] = std::string(message);
  event["type"] = std::string(type);
  Json payload = Json::object();
  payload["event"] = std::move(event);
  return payload;
}

Json protocol_error_event(std::string_view message) {
  Json payload = made_up_event("runtime_error", message);
  payload["event"]["phase"] = "protocol";
  payload["event"]["terminalCandidate"] = true;
  return payload;
}

// The end of the standard-output reader. In one hold of the registry mutex: the last event is shown, a
// process that broke the protocol is killed (both only while the entry is this reader's and not closing),
// and the entry of this generation is taken out; so nothing of the process is shown after its last event.
void finish_stdout_reader(PiOutputReader const& reader, std::optional<std::string> const& error) {
  std::optional<PiTaskProcess> taken;
  {
    // Without the lock, or when the entry is gone or belongs to another generation, nothing below
    // runs, so the workspace record of a replacement process stays.
    auto processes = reader.state.lock();
    if (!processes) return;
    auto const found = (*processes)->find(reader.task_id);
    if (found == (*processes)->end() || found->second.generation != reader.generation) return;
    PiTaskProcess& process = found->second;
    if (!process.closing()) {
      // After a bad line the child may still be running, and the wait below could then last
      // indefinitely; it is therefore ended here.
      if (error) {
        emit_pi_task_event(*reader.host, reader.task_id, protocol_error_event(*error), reader.generation);
        process.mark_closing();
        process.end();
      } else {
        emit_pi_task_event(*reader.host, reader.task_id, made_up_event("runtime_exit", "Pi Runtime 输出通道已关闭"),
                           reader.generation);
      }
    }
    // Moving the process out lets the wait for the child happen with the registry unlocked.
    taken.emplace(std::move(process));
    (*processes)->erase(found);
  }
  taken->cells->stopped.store(true);
  // Closed before the wait, so that a child still reading its input sees the end of it.
  taken->stdin_pipe->close();
  // The runtime has ended its output; its job ends whatever it left running (a launcher whose runtime
  // exited has done so already).
  taken->child.wait();
  taken->end();
  (void)reader.workspaces.remove(reader.task_id);
}

}  // namespace

// A message with an "event" key is judged as an event even if it also looks like a response. The
// sequence comes last, so a message that fails leaves highest_sequence unchanged.
Status check_pi_runtime_message(Json const& message, std::string_view task_id, std::uint64_t& highest_sequence) {
  if (message.is_object() && message.contains("event")) {
    auto const message_task = message.find("taskId");
    if (message_task == message.end() || !message_task->is_string()) return fail("Pi Runtime 事件缺少 taskId");
    auto const& received_task = message_task->get_ref<std::string const&>();
    if (received_task != task_id) return fail(fmt::format("Pi Runtime taskId 不匹配：{}", received_task));
    auto const& event = message["event"];
    // For an event that is not an object, the condition below stops at its first test, before type
    // is used.
    auto const type = event.is_object() ? event.find("type") : event.end();
    if (!event.is_object() || type == event.end() || !type->is_string() ||
        type->get_ref<std::string const&>().empty()) {
      return fail("Pi Runtime event.type 缺失");
    }
    if (auto const found = message.find("sequence"); found != message.end()) {
      if (auto const sequence = checked_sequence(*found)) {
        // Gaps are allowed, repeats are not: after 5, a 9 passes and raises the mark to 9, and
        // then 9 or 7 fails.
        if (*sequence <= highest_sequence) {
          return fail(fmt::format("Pi Runtime sequence 非递增：{} <= {}", *sequence, highest_sequence));
        }
        highest_sequence = *sequence;
      }
    }
    return ok();
  }
  // Only the presence of the keys counts, so a result of null is still a response.
  if (message.is_object() && message.contains("id") && (message.contains("result") || message.contains("error"))) {
    return ok();
  }
  return fail("Pi Runtime 输出既不是事件也不是命令响应");
}

// Command responses have no "event" and give None: they are forwarded without counting as
// activity.
PiRuntimeProgress pi_runtime_progress(Json const& message) {
  auto const event = message.find("event");
  if (event == message.end() || !event->is_object()) return PiRuntimeProgress::None;
  auto const type = event->find("type");
  if (type == event->end() || !type->is_string()) return PiRuntimeProgress::None;
  std::string_view const name = type->get_ref<std::string const&>();
  if (!contains(kActivityTypes, name)) return PiRuntimeProgress::None;
  if (contains(kStageEndingTypes, name)) return PiRuntimeProgress::StageEnd;
  // A host tool call is plain activity unless its tool is "approval_request".
  if (name == "host_tool_call") {
    auto const tool = event->find("toolName");
    if (tool != event->end() && tool->is_string() && tool->get_ref<std::string const&>() == "approval_request") {
      return PiRuntimeProgress::StageEnd;
    }
  }
  return PiRuntimeProgress::Activity;
}

// The id is stored twice: the envelope gets this one in any case, while an event that already has
// its own keeps it.
void emit_pi_task_event(PiRuntimeHost& host, std::string_view task_id, Json payload, std::uint64_t connection_id) {
  if (payload.is_object()) {
    auto const event = payload.find("event");
    if (event != payload.end() && event->is_object() && !event->contains("connectionId")) {
      (*event)["connectionId"] = connection_id;
    }
  }
  Json envelope = Json::object();
  envelope["connectionId"] = connection_id;
  envelope["payload"] = std::move(payload);
  envelope["protocolVersion"] = 1;
  envelope["taskId"] = std::string(task_id);
  // Each emit has its own try, so a failure of the first does not stop the second. An exception
  // leaving a reader thread would end the whole program.
  try {
    host.emit(kPiTaskEventName, envelope);
  } catch (...) {
  }
  try {
    host.emit(kPiTaskLogName, envelope);
  } catch (...) {
  }
}

// The lock is held until the emit returns, so a host's emit must not lock the registry again on
// the same thread.
void forward_pi_output(PiRuntimeState const& state, PiRuntimeHost& host, std::string const& task_id,
                       std::uint64_t generation, Json payload) {
  auto processes = state.lock();
  if (!processes) return;
  auto const found = (*processes)->find(task_id);
  if (found == (*processes)->end() || found->second.generation != generation || found->second.closing()) return;
  emit_pi_task_event(host, task_id, std::move(payload), generation);
}

// A failed read, bad JSON or a failed check sets error and leaves the loop; a normal end leaves it
// empty. finish_stdout_reader chooses between "runtime_error" and "runtime_exit" by that.
void read_pi_stdout(PiOutputReader reader) {
  PiLineReader lines(std::move(reader.pipe), reader.state.settings().max_output_line_bytes);
  std::uint64_t highest_sequence = 0;
  std::optional<std::string> error;
  for (;;) {
    auto line = lines.next_line();
    if (!line) {
      error = fmt::format("stdout 读取失败：{}", line.error());
      break;
    }
    if (!*line) break;
    auto message = parse_json(**line);
    if (!message) {
      error = fmt::format("输出不是有效 JSON：{}", message.error());
      break;
    }
    if (auto checked = check_pi_runtime_message(*message, reader.task_id, highest_sequence); !checked) {
      error = std::move(checked.error());
      break;
    }
    // Stays 0 until a checked sequence arrives; messages without one store the old value again.
    reader.cells->last_sequence.store(highest_sequence);
    switch (pi_runtime_progress(*message)) {
      case PiRuntimeProgress::StageEnd:
        note_pi_progress(*reader.cells, reader.state.clock());
        reader.cells->stage_deadline_ms.store(0);
        break;
      case PiRuntimeProgress::Activity:
        note_pi_progress(*reader.cells, reader.state.clock());
        break;
      case PiRuntimeProgress::None:
        break;
    }
    forward_pi_output(reader.state, *reader.host, reader.task_id, reader.generation, std::move(*message));
  }

  // Closed before the child is waited for, so that a child still writing gets an error instead of
  // blocking on a full pipe.
  lines.close();
  // Needed here as well, since finish_stdout_reader returns early when the entry is no longer this
  // reader's.
  reader.cells->stopped.store(true);
  finish_stdout_reader(reader, error);
}

// Does not touch the cells or the table: standard error is no sign of progress, and cleaning up is
// left to the standard-output reader.
void read_pi_stderr(PiOutputReader reader) {
  PiLineReader lines(std::move(reader.pipe), reader.state.settings().max_output_line_bytes);
  for (;;) {
    auto line = lines.next_line();
    if (!line || !*line) break;  // end of output or a read failure: nothing to report
    forward_pi_output(reader.state, *reader.host, reader.task_id, reader.generation,
                      made_up_event("runtime_stderr", **line));
  }
}

}  // namespace orv
