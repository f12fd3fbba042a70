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
  auto args = decode_args(call.args(), arg("requestId", &ChatStreamArgs::request_id), arg("model", &ChatStreamArgs::model),
                          arg("effort", &ChatStreamArgs::effort), arg("messages", &ChatStreamArgs::messages),
                          arg("webSearch", &ChatStreamArgs::web_search), arg("fastMode", &ChatStreamArgs::fast_mode));
  if (!args) return fail(std::move(args.error()));
  auto registry = call.state<ChatCancellations>("cancellations");
  if (!registry) return fail(std::move(registry.error()));
  return unit_reply(start_chat_stream(call.app(), std::move(*registry), std::move(args->request_id), std::move(args->model),
                                      std::move(args->effort), std::move(args->messages), args->web_search, args->fast_mode));
}

Result<Json> chat_complete_command(CommandCall& call) {
  auto args = decode_args(call.args(), arg("model", &ChatCompleteArgs::model), arg("effort", &ChatCompleteArgs::effort),
                          arg("messages", &ChatCompleteArgs::messages));
  if (!args) return fail(std::move(args.error()));
  auto answer = run_chat_completion(call.app(), std::move(args->model), std::move(args->effort), std::move(args->messages));
  if (!answer) return fail(std::move(answer.error()));
  return Json(std::move(*answer));
}

Result<Json> chat_cancel_command(CommandCall& call) {
  auto request_id = call.args().text("requestId");
  if (!request_id) return fail(std::move(request_id.error()));
  auto registry = call.state<ChatCancellations>("cancellations");
  if (!registry) return fail(std::move(registry.error()));
  // Image generation is not part of the program yet: no generation ever runs under an id.
  NoImageFlights images;
  return chat_cancel(*request_id, **registry, images);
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
