#pragma once

namespace orv {

// The run events of the event loop that the program reacts to, delivered on the main thread in loop order.
enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // for Exit: the loop's code
};

}  // namespace orv
