#pragma once

namespace orv {

class CommandHandlers;

// Plugs "design_image_generate", "design_storyboard_complete" and "design_reference_upload" into the
// dispatcher.
void register_design_commands(CommandHandlers& handlers);

}  // namespace orv
