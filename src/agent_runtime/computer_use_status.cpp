/*
 * Answers a fixed, default-built status and turns a status into its JSON record.
 */
#include "agent_runtime/computer_use_status.h"

namespace orv {

ComputerUseStatus computer_use_status() { return ComputerUseStatus{}; }

OrderedJson to_json(ComputerUseStatus const& status) {
  // An unset flag becomes null, not false, so "not applicable" stays distinct from "not granted".
  auto optional_flag = [](std::optional<bool> const& flag) { return flag ? OrderedJson(*flag) : OrderedJson(nullptr); };
  OrderedJson record = OrderedJson::object();
  record["supported"] = status.supported;
  record["helperPath"] = status.helper_path;
  record["daemonRunning"] = status.daemon_running;
  record["accessibility"] = optional_flag(status.accessibility);
  record["screenRecording"] = optional_flag(status.screen_recording);
  record["error"] = status.error;
  return record;
}

}  // namespace orv
