/*
 * Answers a generation request with a PNG, either one already in the app data folder or one
 * fetched from the gateway and saved there. A request is trimmed and checked, then looked up on
 * disk by a file name made from its thread and call ids. When no file answers it, the call enters
 * the thread's flight: the owner waits for the gateway turn, sends the request, saves the image
 * and marks the flight completed, while a repeat of the same call waits for that outcome. The
 * owner publishes its outcome before it leaves the flight map.
 */
#include "images/image_generation.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "accounts/session_credentials.h"
#include "build_settings.h"
#include "chat/product_headers.h"
#include "command/command_call.h"
#include "context/app_context.h"
#include "host/app_handle.h"
#include "images/generated_images.h"
#include "images/image_files.h"
#include "images/seedream.h"
#include "sessions/session_commands.h"
#include "support/base64.h"
#include "support/files.h"
#include "support/text.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSizeChoices{"auto", "1024x1024", "1536x1024", "1024x1536"};
constexpr std::array<std::string_view, 4> kQualityChoices{"low", "medium", "high", "auto"};
// Equal to the length of the PNG signature, so the comparison in load_existing_image never reads
// past a short file.
constexpr std::size_t kExistingImageMinBytes = 8;
// 30 × 1024 × 1024 bytes.
constexpr std::size_t kExistingImageMaxBytes = 31'457'280;

std::mutex settings_mutex;
std::optional<ImageGatewaySettings> settings_override;

std::string path_text(fs::path const& path) { return utf8_lossy(path.native()); }

GeneratedImage generated_image(std::string_view base64, fs::path const& path, std::string const& size,
                               std::string const& quality) {
  // Size and quality are the normalised request values, not properties read from the PNG: a
  // request for "auto" is answered with "auto".
  return GeneratedImage{fmt::format("data:image/png;base64,{}", base64), path_text(path), size, quality};
}

// Steps with the turn held; the first failure is the outcome.
ImageFlightOutcome generate_with_turn(AppHandle& app, ImageGenerationState& state, ImageFlight& flight,
                                      ImageGenerationRequest const& request, std::string const& thread_id,
                                      std::string const& call_id, std::string const& prompt, std::string const& size,
                                      std::string const& quality, fs::path const& path) {
  // Resolved only once the turn is held, so a call that is stopped in the queue never asks for a
  // key.
  auto api_key = ORV_TRY(resolve_model_api_key(app));
  ImageGatewaySettings const settings = image_gateway_settings();
  HttpClientOptions options;
  // One value serves as both limits, so waiting for the answer may use up the whole exchange: 240
  // seconds unless the settings are overridden.
  options.time_limit = settings.time_limit;
  options.answer_time_limit = settings.time_limit;
  options.max_answer_bytes = kImageReplyMaxBytes;
  auto client = HttpClient::build(std::move(options));
  if (!client) return fail("无法初始化图片生成服务");
  // Catches a stop that came after the turn was granted, before anything is sent.
  if (flight.cancelled.load()) return fail(std::string(kImageGenerationStoppedText));
  // Static so that both arms of the conditional below are lvalues of one type: it picks a vector
  // without building a temporary.
  static std::vector<std::string> const kNoReferences;
  auto http_request = ORV_TRY(build_generation_request(ImageRequestInput{
      .model = kSeedreamModel,
      .base_url = settings.base_url,
      .api_key = api_key,
      .thread_id = thread_id,
      .call_id = call_id,
      .prompt = prompt,
      .size = size,
      .references = request.reference_images ? *request.reference_images : kNoReferences,
  }));

  auto exchange = send_image_request(*client, std::move(http_request), flight.cancelled);
  // The flag is read again because a stop can arrive just as the exchange ends by itself. Testing
  // it before the error message makes a stopped call report the stop rather than a failed
  // transfer.
  if (std::holds_alternative<ImageExchangeCancelled>(exchange) || flight.cancelled.load()) {
    return fail(std::string(kImageGenerationStoppedText));
  }
  if (auto* message = std::get_if<std::string>(&exchange)) return fail(std::move(*message));
  auto& image = std::get<SeedreamImage>(exchange);
  ORV_TRY(save_generated_image(path, image.png));
  // A stop may have tried to delete the file before the save put it there, so the flag is checked
  // after the save and the file removed here. A stop that falls between this check and the next
  // step sees `completed` still false and deletes the file itself.
  ORV_TRY(ensure_image_flight_active(flight, path));
  // From here on a stop frees the thread but keeps the image this call reports as saved.
  ORV_TRY(complete_image_flight(state, flight));
  return generated_image(image.base64, path, size, quality);
}

}  // namespace

ImageGatewaySettings image_gateway_settings() {
  // The settings are copied out under the lock, so a generation already running keeps the ones it
  // started with.
  std::lock_guard lock(settings_mutex);
  if (settings_override) return *settings_override;
  return ImageGatewaySettings{.base_url = build_settings::kImageGatewayBaseUrl};
}

void set_image_gateway_settings_for_testing(std::optional<ImageGatewaySettings> settings) {
  std::lock_guard lock(settings_mutex);
  settings_override = std::move(settings);
}

Result<HttpRequest> build_generation_request(ImageRequestInput const& input) {
  auto request = ORV_TRY(build_image_request(input));
  HeaderList headers;
  apply_client_headers(headers, kVersionText, product_mode::kImage);
  for (auto& [name, value] : headers) request.header(std::move(name), std::move(value));
  return request;
}

Result<std::string> normalize_image_choice(std::optional<std::string> const& value,
                                           std::span<std::string_view const> allowed, std::string_view fallback,
                                           std::string_view label) {
  // Only an absent value gets the fallback. An empty string or one with a trailing space is
  // compared byte for byte and refused.
  if (!value) return std::string(fallback);
  if (std::ranges::find(allowed, std::string_view(*value)) != allowed.end()) return *value;
  return fail(fmt::format("不支持的图片{}", label));
}

// An unreadable, oversized or non-PNG file counts as no image. run_image_generation then generates
// again, and its save renames the new file over the old one.
std::optional<std::string> load_existing_image(fs::path const& path) {
  auto bytes = read_file_capped(path, kExistingImageMaxBytes);
  if (!bytes || bytes->size() < kExistingImageMinBytes) return std::nullopt;
  // Where char is signed, the first signature byte 0x89 reads as -119, so it is cast before the
  // comparison with 137.
  if (!std::equal(kPngSignature.begin(), kPngSignature.end(), bytes->begin(),
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    return std::nullopt;
  }
  return base64_encode(std::string_view(*bytes));
}

Result<GeneratedImage> run_image_generation(AppHandle& app, ImageGenerationState& state,
                                            ImageGenerationRequest const& request) {
  std::string const call_id(trim_unicode_whitespace(request.call_id));
  std::string const thread_id(trim_unicode_whitespace(request.thread_id));
  if (call_id.empty()) return fail("图片请求标识无效");
  if (thread_id.empty()) return fail("图片任务标识无效");
  std::string const prompt(trim_unicode_whitespace(request.prompt));
  if (prompt.empty()) return fail("图片描述不能为空");
  // Counted after trimming and in characters, not bytes: a Chinese character counts once although
  // it takes three bytes in UTF-8.
  if (count_scalar_values(prompt) > kImagePromptMaxScalars) return fail("图片描述不能超过 12000 个字符");
  auto const size = ORV_TRY(normalize_image_choice(request.size, kSizeChoices, "auto", "尺寸"));
  auto const quality = ORV_TRY(normalize_image_choice(request.quality, kQualityChoices, "auto", "质量"));
  if (request.reference_images && request.reference_images->size() > kMaxReferenceImages) {
    return fail(fmt::format("图像编辑最多支持 {} 张参考图", kMaxReferenceImages));
  }
  auto const data = app.app_data_dir();
  if (data.empty()) return fail(std::string(kImageFolderUnavailableText));
  // The prompt, size and references play no part in the name. The same thread and call id lead to
  // the same file even when those differ.
  fs::path const path = data / kGeneratedImagesFolderName / generated_image_file_name(thread_id, call_id);

  // A repeat of a finished call ends here, without a flight, a turn or an API key.
  if (auto existing = load_existing_image(path)) return generated_image(*existing, path, size, quality);

  // The flight made here is used only if this call becomes the owner. A joining call gets the
  // running flight instead, and with it the owner's size and quality in the reply.
  auto entry = ORV_TRY(begin_image_flight(state, thread_id, std::make_shared<ImageFlight>(call_id, path)));
  if (!entry.owner) return wait_image_flight_result(*entry.flight);

  ImageFlight& flight = *entry.flight;
  ImageFlightOutcome outcome = fail(std::string(kImageGenerationStoppedText));
  {
    // The turn lives in its own block so that the next flight can start before this outcome is
    // published.
    auto turn = acquire_image_turn(state, flight);
    if (!turn) {
      outcome = fail(std::move(turn.error()));
    } else {
      outcome = generate_with_turn(app, state, flight, request, thread_id, call_id, prompt, size, quality, path);
      turn->release();
    }
  }
  // Publishing comes first: a repeat that still finds the flight in the map gets the outcome at
  // once. With the order reversed, a repeat of a failed call could slip in between and start a
  // second generation.
  publish_image_flight_result(flight, outcome);
  finish_image_flight(state, thread_id, entry.flight);
  return outcome;
}

Result<OrderedJson> generate_image_command(CommandCall& call, GenerateImageArgs& args) {
  auto state = ORV_TRY(call.state<ImageGenerationState>("state"));
  return record_reply(run_image_generation(call.app(), *state, args));
}

}  // namespace orv
