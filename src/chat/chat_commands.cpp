/*
 * Connects the chat commands to the code that does the work, passing argument values on and
 * returning failures through ORV_TRY. Streaming and cancelling meet in the managed
 * ChatCancellations, so manage_chat_cancellations has to run before either command is used.
 * Cancelling also reaches image generation, through whichever canceller is managed.
 */
#include "chat/chat_commands.h"

#include "chat/chat_completion.h"
#include "chat/chat_stream.h"
#include "chat/commands.gen.h"
#include "host/app_handle.h"

namespace orv {

Result<OrderedJson> chat_stream_command(CommandCall& call, ChatStreamArgs& args) {
  auto registry = ORV_TRY(call.state<ChatCancellations>("cancellations"));
  return unit_reply(start_chat_stream(call.app(), std::move(registry), std::move(args.request_id), std::move(args.model),
                                      std::move(args.effort), std::move(args.messages), args.web_search, args.fast_mode));
}

Result<OrderedJson> chat_complete_command(CommandCall& call, ChatCompleteArgs& args) {
  auto answer = ORV_TRY(run_chat_completion(call.app(), std::move(args.model), std::move(args.effort), std::move(args.messages)));
  return Json(std::move(answer));
}

Result<OrderedJson> chat_cancel_command(CommandCall& call, ChatCancelArgs& args) {
  auto registry = ORV_TRY(call.state<ChatCancellations>("cancellations"));
  // The request id doubles as a conversation thread id: a generation running under it stops too.
  NoImageFlights no_images;
  auto const images = call.app().state().try_get<ImageFlightCanceller>();
  // The cast gives both arms the base class type, so the result refers to the canceller itself.
  // The local no_images lives until the call returns.
  return chat_cancel(args.request_id, *registry, images ? *images : static_cast<ImageFlightCanceller&>(no_images));
}

void manage_chat_cancellations(AppHandle& app) { app.state().manage(std::make_shared<ChatCancellations>()); }

Result<bool> cancel_chat_request(ImageFlightCanceller& images, ChatCancellations& registry,
                                 std::string const& request_id) {
  // Both cancellations run before their answers are combined; calling them inside the || could
  // skip the second. If the image step fails, the chat request is left running and the failure is
  // returned.
  auto image_cancelled = ORV_TRY(images.cancel_image_flight(request_id));
  auto chat_cancelled = ORV_TRY(registry.cancel(request_id));
  return chat_cancelled || image_cancelled;
}

Result<Json> chat_cancel(std::string const& request_id, ChatCancellations& registry, ImageFlightCanceller& images) {
  auto cancelled = ORV_TRY(cancel_chat_request(images, registry, request_id));
  return Json(cancelled);
}

}  // namespace orv
