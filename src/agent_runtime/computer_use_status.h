#pragma once

#include <optional>
#include <string>

#include "support/json.h"

namespace orv {

// The state of the computer-use permissions and of their helper, as the status commands answer it. On this
// system the permissions do not exist, so computer_use_status() always answers "not supported".
struct ComputerUseStatus {
  bool supported = false;
  std::string helper_path;
  bool daemon_running = false;
  std::optional<bool> accessibility;     // nothing: not applicable (null)
  std::optional<bool> screen_recording;  // nothing: not applicable (null)
  std::string error;
};

ComputerUseStatus computer_use_status();

// The six members in declared order: supported, helperPath, daemonRunning, accessibility, screenRecording, error.
OrderedJson to_json(ComputerUseStatus const& status);

}  // namespace orv
