#include "shell/managed_states.h"

#include <memory>

#include "host/state_registry.h"
#include "shell/open_targets.h"

namespace orv {

void manage_startup_states(StateRegistry& states) {
  // Each subsystem's state joins here, at its place in the order, when the subsystem is part of the program.
  states.manage(std::make_shared<PendingOpenTargets>());
}

}  // namespace orv
