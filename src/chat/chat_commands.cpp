#include "chat/chat_commands.h"

#include "chat/chat_completion.h"
#include "chat/chat_stream.h"
#include "command/args_decoder.h"
#include "command/command_call.h"
#include "host/app_handle.h"

namespace orv {
namespace {

struct ChatStreamArgs {
  std::string request_id;
  std::string model;
  std::string effort;
  std::vector<ChatMessageInput> messages;
  bool web_search = false;
  bool fast_mode = false;
};

struct ChatCompleteArgs {
  std::string model;
  std::string effort;
  std::vector<ChatMessageInput> messages;
};

Result<Json> chat_stream_command(CommandCall& call) {
  auto args = ORV_TRY(decode_args(call.args(), arg("requestId", &ChatStreamArgs::request_id), arg("model", &ChatStreamArgs::model),
                                  arg("effort", &ChatStreamArgs::effort), arg("messages", &ChatStreamArgs::messages),
                                  arg("webSearch", &ChatStreamArgs::web_search), arg("fastMode", &ChatStreamArgs::fast_mode)));
  auto registry = ORV_TRY(call.state<ChatCancellations>("cancellations"));
  return unit_reply(start_chat_stream(call.app(), std::move(registry), std::move(args.request_id), std::move(args.model),
                                      std::move(args.effort), std::move(args.messages), args.web_search, args.fast_mode));
}

Result<Json> chat_complete_command(CommandCall& call) {
  auto args = ORV_TRY(decode_args(call.args(), arg("model", &ChatCompleteArgs::model), arg("effort", &ChatCompleteArgs::effort),
                                  arg("messages", &ChatCompleteArgs::messages)));
  auto answer = ORV_TRY(run_chat_completion(call.app(), std::move(args.model), std::move(args.effort), std::move(args.messages)));
  return Json(std::move(answer));
}

Result<Json> chat_cancel_command(CommandCall& call) {
  auto request_id = ORV_TRY(call.args().text("requestId"));
  auto registry = ORV_TRY(call.state<ChatCancellations>("cancellations"));
  // The request id doubles as a conversation thread id: a generation running under it stops too.
  NoImageFlights no_images;
  auto const images = call.app().state().try_get<ImageFlightCanceller>();
  return chat_cancel(request_id, *registry, images ? *images : static_cast<ImageFlightCanceller&>(no_images));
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
  auto image_cancelled = ORV_TRY(images.cancel_image_flight(request_id));
  auto chat_cancelled = ORV_TRY(registry.cancel(request_id));
  return chat_cancelled || image_cancelled;
}

Result<Json> chat_cancel(std::string const& request_id, ChatCancellations& registry, ImageFlightCanceller& images) {
  auto cancelled = ORV_TRY(cancel_chat_request(images, registry, request_id));
  return Json(cancelled);
}

}  // namespace orv
