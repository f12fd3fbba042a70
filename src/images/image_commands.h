#pragma once

#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class CommandHandlers;
struct ImageGenerationState;

// The command "cancel_image_generation": trims the thread id and stops its generation; null whether or not
// one ran.
Result<Json> cancel_image_generation(ImageGenerationState& state, std::string_view thread_id);

// Plugs "save_image_copy" and "cancel_image_generation" into the dispatcher.
void register_image_commands(CommandHandlers& handlers);

}  // namespace orv
