#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/image_generation_state.h"
#include "images/commands.gen.h"
#include "images/seedream.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::size_t kImagePromptMaxScalars = 12'000;
inline constexpr std::string_view kImageFolderUnavailableText = "无法读取应用数据目录";

// Where generations go: the image gateway's base URL (a build setting) and the limit of one whole exchange.
struct ImageGatewaySettings {
  std::string base_url;
  std::chrono::milliseconds time_limit{240'000};
};
ImageGatewaySettings image_gateway_settings();
// Tests only: another gateway or a shorter limit; nullopt restores the build's settings.
void set_image_gateway_settings_for_testing(std::optional<ImageGatewaySettings> settings);

// One generation as generate_image's arguments declare it.
using ImageGenerationRequest = GenerateImageArgs;

// The gateway request of one generation: build_image_request, then the product headers with mode "image".
Result<HttpRequest> build_generation_request(ImageRequestInput const& input);

// The allowed value itself, the default when absent, else "不支持的图片" + label.
Result<std::string> normalize_image_choice(std::optional<std::string> const& value,
                                           std::span<std::string_view const> allowed, std::string_view fallback,
                                           std::string_view label);

// The base64 text of the file when it holds 8 bytes to 30 MiB beginning with the PNG signature.
std::optional<std::string> load_existing_image(std::filesystem::path const& path);

// The body of "generate_image". It blocks (turn, joined outcome, the exchange of up to the time limit): run it
// on the blocking pool only.
Result<GeneratedImage> run_image_generation(AppHandle& app, ImageGenerationState& state,
                                            ImageGenerationRequest const& request);

}  // namespace orv
