#pragma once

namespace orv {

class CommandHandlers;

// Plugs "design_image_generate" and "design_storyboard_complete" into the dispatcher.
void register_design_commands(CommandHandlers& handlers);

}  // namespace orv
