#include "chat/chat_commands.h"

namespace orv {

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
