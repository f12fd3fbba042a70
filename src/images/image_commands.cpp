/*
 * Connects the image generation state to the commands and to the canceller interface that chat
 * uses. Both ways of cancelling end in the same free function on the same shared state; they
 * differ in whether the id is trimmed first.
 */
#include "images/image_commands.h"

#include "host/app_handle.h"
#include "images/commands.gen.h"
#include "images/image_files.h"
#include "images/image_generation_state.h"
#include "support/text.h"

namespace orv {

Result<OrderedJson> save_image_copy_command(CommandCall&, SaveImageCopyArgs& args) {
  return unit_reply(save_image_copy(args.image_data_url, args.destination));
}

Result<OrderedJson> cancel_image_generation_command(CommandCall& call, CancelImageGenerationArgs& args) {
  auto state = ORV_TRY(call.state<ImageGenerationState>("state"));
  return cancel_image_generation(*state, args.thread_id);
}

Result<Json> cancel_image_generation(ImageGenerationState& state, std::string_view thread_id) {
  auto stopped = cancel_image_flight(state, trim_unicode_whitespace(thread_id));
  if (!stopped) return fail(std::move(stopped.error()));
  return Json(nullptr);
}

Result<bool> ImageGenerationFlights::cancel_image_flight(std::string_view id) {
  // The qualification is needed: inside the class the bare name finds this member, which hides the
  // free function.
  return orv::cancel_image_flight(*state_, id);
}

void manage_image_flight_canceller(AppHandle& app) {
  auto state = app.state().try_get<ImageGenerationState>();
  // Without a managed generation state no canceller is registered, so that state must be managed
  // first.
  if (!state) return;
  app.state().manage(std::shared_ptr<ImageFlightCanceller>(std::make_shared<ImageGenerationFlights>(std::move(state))));
}

}  // namespace orv
