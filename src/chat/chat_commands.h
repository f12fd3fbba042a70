#pragma once

#include <string>
#include <string_view>

#include "chat/chat_cancellations.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// What chat_cancel needs of image generation: stop the generation that runs under an id (a conversation
// thread id), answering whether one was running, or the state's failure text.
class ImageFlightCanceller {
 public:
  virtual ~ImageFlightCanceller() = default;
  virtual Result<bool> cancel_image_flight(std::string_view id) = 0;
};

// For a program without image generation: nothing ever runs. Image generation manages its own canceller as
// the state ImageFlightCanceller; chat_cancel uses this one while none is managed.
class NoImageFlights final : public ImageFlightCanceller {
 public:
  Result<bool> cancel_image_flight(std::string_view) override { return false; }
};

// Stops the image generation and the chat request registered under `request_id`; true when either ran.
Result<bool> cancel_chat_request(ImageFlightCanceller& images, ChatCancellations& registry,
                                 std::string const& request_id);

// The command "chat_cancel": answers true or false. Returns at once; the request ends on its own.
Result<Json> chat_cancel(std::string const& request_id, ChatCancellations& registry, ImageFlightCanceller& images);

// Places the registry of running chat requests under management; done by the setup hook.
void manage_chat_cancellations(AppHandle& app);

}  // namespace orv
