#pragma once

#include "changes.h"
#include "desktop.h"
#include "physical_input.h"
#include "refs.h"
#include "window.h"

namespace pf {

// Everything a request can reach: the desktop and the process-wide state. One per process; tests make their
// own so that counters and tables start fresh.
struct HelperContext {
  explicit HelperContext(Desktop& desktop_) : desktop(desktop_) {}
  Desktop& desktop;
  SharedHelperState state;
  StateIdCounter state_ids{0};
  // Fed by the window-event thread; read by the root delta.
  WindowChangeStore changes;
  // Serialises the raw input of every request.
  PhysicalInputLock physical_input;
};

// The response to one parsed request. Never fails: every error becomes a failure response.
HelperResponse dispatch_helper_request(HelperContext& context, Request const& request);

Json diagnostics_result(HelperContext& context);

}  // namespace pf
