#pragma once

#include <memory>
#include <string_view>

#include "chat/chat_commands.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;
struct ImageGenerationState;

// What chat_cancel stops: the generations of the managed state.
class ImageGenerationFlights final : public ImageFlightCanceller {
 public:
  explicit ImageGenerationFlights(std::shared_ptr<ImageGenerationState> state) : state_(std::move(state)) {}
  // The id is used as received, untrimmed.
  Result<bool> cancel_image_flight(std::string_view id) override;

 private:
  std::shared_ptr<ImageGenerationState> state_;
};

// Manages an ImageGenerationFlights over the managed ImageGenerationState as the state ImageFlightCanceller.
void manage_image_flight_canceller(AppHandle& app);

// The command "cancel_image_generation": trims the thread id and stops its generation; null whether or not
// one ran.
Result<Json> cancel_image_generation(ImageGenerationState& state, std::string_view thread_id);

}  // namespace orv
