#pragma once

namespace orv {

class CommandHandlers;

// Plugs "design_image_generate", "design_storyboard_complete", "design_reference_upload" and the three
// "design_video_*" task commands into the dispatcher.
void register_design_commands(CommandHandlers& handlers);

}  // namespace orv
