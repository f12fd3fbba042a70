#include "images/image_commands.h"

#include "host/app_handle.h"
#include "images/image_files.h"
#include "images/image_generation_state.h"
#include "command/command_call.h"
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

Result<bool> ImageGenerationFlights::cancel_image_flight(std::string_view id) {
  return orv::cancel_image_flight(*state_, id);
}

void manage_image_flight_canceller(AppHandle& app) {
  auto state = app.state().try_get<ImageGenerationState>();
  if (!state) return;
  app.state().manage(std::shared_ptr<ImageFlightCanceller>(std::make_shared<ImageGenerationFlights>(std::move(state))));
}

void register_image_commands(CommandHandlers& handlers) {
  handlers.set("save_image_copy", save_image_copy_command);
  handlers.set("cancel_image_generation", cancel_image_generation_command);
}

}  // namespace orv
