#include "images/image_commands.h"

#include "images/image_files.h"
#include "images/image_generation_state.h"
#include "shell/command_dispatcher.h"
#include "support/text.h"

namespace orv {
namespace {

Result<Json> save_image_copy_command(CommandCall& call) {
  auto const& args = call.args();
  auto data_url = args.text("imageDataUrl");
  if (!data_url) return fail(std::move(data_url.error()));
  auto destination = args.text("destination");
  if (!destination) return fail(std::move(destination.error()));
  return unit_reply(save_image_copy(*data_url, *destination));
}

Result<Json> cancel_image_generation_command(CommandCall& call) {
  auto thread_id = call.args().text("threadId");
  if (!thread_id) return fail(std::move(thread_id.error()));
  auto state = call.state<ImageGenerationState>("state");
  if (!state) return fail(std::move(state.error()));
  return cancel_image_generation(**state, *thread_id);
}

}  // namespace

Result<Json> cancel_image_generation(ImageGenerationState& state, std::string_view thread_id) {
  auto stopped = cancel_image_flight(state, trim_unicode_whitespace(thread_id));
  if (!stopped) return fail(std::move(stopped.error()));
  return Json(nullptr);
}

void register_image_commands(CommandHandlers& handlers) {
  handlers.set("save_image_copy", save_image_copy_command);
  handlers.set("cancel_image_generation", cancel_image_generation_command);
}

}  // namespace orv
