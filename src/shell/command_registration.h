#pragma once

#include <string_view>

#include "command/command_call.h"

namespace orv {

// Fills every slot of the table with its command's body: generated from the command declarations, so a
// declared command whose body is missing fails to link.
void register_all_commands(CommandHandlers& handlers);

// The slot of one command as register_all_commands fills it, for tests that set up a few commands beside
// their own stand-ins. An unknown name is a programming error and throws std::logic_error.
CommandFunction bound_command(std::string_view name);

}  // namespace orv
