/*
 * Fills and queries command slots by name, with find_command giving the index of a name's slot.
 */
#include "command/command_call.h"

#include <stdexcept>

namespace orv {

void CommandHandlers::set(std::string_view name, CommandFunction function) {
  auto index = find_command(name);
  if (!index) {
    throw std::logic_error(fmt::format("no command named {} in the table", name));
  }
  // An empty std::function tests false, so a filled slot is refused rather than replaced.
  if (slots_[*index]) {
    throw std::logic_error(fmt::format("command {} registered twice", name));
  }
  slots_[*index] = std::move(function);
}

bool CommandHandlers::has(std::string_view name) const {
  auto index = find_command(name);
  return index && static_cast<bool>(slots_[*index]);
}

}  // namespace orv
