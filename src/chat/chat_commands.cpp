#include "chat/chat_commands.h"

#include "chat/chat_completion.h"
#include "chat/chat_stream.h"
#include "host/app_handle.h"
#include "shell/command_dispatcher.h"

namespace orv {
namespace {

Result<Json> chat_stream_command(CommandCall& call) {
  auto const& args = call.args();
  auto request_id = args.text("requestId");
  if (!request_id) return fail(std::move(request_id.error()));
  auto model = args.text("model");
  if (!model) return fail(std::move(model.error()));
  auto effort = args.text("effort");
  if (!effort) return fail(std::move(effort.error()));
  auto messages = args.value<std::vector<ChatMessageInput>>("messages");
  if (!messages) return fail(std::move(messages.error()));
  auto web_search = args.boolean("webSearch");
  if (!web_search) return fail(std::move(web_search.error()));
  auto fast_mode = args.boolean("fastMode");
  if (!fast_mode) return fail(std::move(fast_mode.error()));
  auto registry = call.state<ChatCancellations>("cancellations");
  if (!registry) return fail(std::move(registry.error()));
  return unit_reply(start_chat_stream(call.app(), std::move(*registry), std::move(*request_id), std::move(*model),
                                      std::move(*effort), std::move(*messages), *web_search, *fast_mode));
}

Result<Json> chat_complete_command(CommandCall& call) {
  auto const& args = call.args();
  auto model = args.text("model");
  if (!model) return fail(std::move(model.error()));
  auto effort = args.text("effort");
  if (!effort) return fail(std::move(effort.error()));
  auto messages = args.value<std::vector<ChatMessageInput>>("messages");
  if (!messages) return fail(std::move(messages.error()));
  auto answer = run_chat_completion(call.app(), std::move(*model), std::move(*effort), std::move(*messages));
  if (!answer) return fail(std::move(answer.error()));
  return Json(std::move(*answer));
}

Result<Json> chat_cancel_command(CommandCall& call) {
  auto request_id = call.args().text("requestId");
  if (!request_id) return fail(std::move(request_id.error()));
  auto registry = call.state<ChatCancellations>("cancellations");
  if (!registry) return fail(std::move(registry.error()));
  // The request id doubles as a conversation thread id: a generation running under it stops too.
  NoImageFlights no_images;
  auto const images = call.app().state().try_get<ImageFlightCanceller>();
  return chat_cancel(*request_id, **registry, images ? *images : static_cast<ImageFlightCanceller&>(no_images));
}

}  // namespace

void manage_chat_cancellations(AppHandle& app) { app.state().manage(std::make_shared<ChatCancellations>()); }

void register_chat_commands(CommandHandlers& handlers) {
  handlers.set("chat_stream", chat_stream_command);
  handlers.set("chat_complete", chat_complete_command);
  handlers.set("chat_cancel", chat_cancel_command);
}

Result<bool> cancel_chat_request(ImageFlightCanceller& images, ChatCancellations& registry,
                                 std::string const& request_id) {
  auto image_cancelled = images.cancel_image_flight(request_id);
  if (!image_cancelled) {
    return fail(std::move(image_cancelled.error()));
  }
  auto chat_cancelled = registry.cancel(request_id);
  if (!chat_cancelled) {
    return chat_cancelled;
  }
  return *chat_cancelled || *image_cancelled;
}

Result<Json> chat_cancel(std::string const& request_id, ChatCancellations& registry, ImageFlightCanceller& images) {
  auto cancelled = cancel_chat_request(images, registry, request_id);
  if (!cancelled) {
    return fail(std::move(cancelled.error()));
  }
  return Json(*cancelled);
}

}  // namespace orv
