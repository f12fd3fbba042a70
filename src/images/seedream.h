#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// The only model the image gateway is asked for.
inline constexpr std::string_view kSeedreamModel = "doubao-seedream-5-0-260128";

inline constexpr std::size_t kMaxReferenceImages = 9;
inline constexpr std::size_t kMaxReferenceTotalBytes = 20'971'520;
// A reply is refused, declared or read, beyond this many bytes.
inline constexpr std::size_t kImageReplyMaxBytes = 44'040'192;
inline constexpr std::size_t kImageServerMessageMaxScalars = 600;

inline constexpr std::string_view kImageGenerationTimeoutText = "图片生成超时，请稍后重试";
inline constexpr std::string_view kImageGatewayUnreachableText = "无法连接图片生成渠道";
inline constexpr std::string_view kImageReplyTooLargeText = "图片生成渠道返回的数据过大";
inline constexpr std::string_view kImageReplyBrokenText = "图片生成渠道返回了无效数据";

// "https://host" and "https://host/" become "https://host/v1"; any other base loses only its trailing "/".
std::string normalize_image_base_url(std::string_view base_url);

// The compact body with its keys in byte order; "image" only when there are references. Each reference is
// decoded only to measure it, one at a time.
Result<Json> build_seedream_body(std::string_view prompt, std::string_view size, std::vector<std::string> const& references);

struct ImageRequestInput {
  std::string_view model;
  std::string_view base_url;
  std::string_view api_key;
  std::string_view thread_id;  // trimmed, non-empty
  std::string_view call_id;    // trimmed, non-empty
  std::string_view prompt;
  std::string_view size;
  std::vector<std::string> const& references;
};

// POST "<normalised base>/images/generations" with Authorization, Idempotency-Key and Content-Type, in that
// order; the caller adds the product headers after them.
Result<HttpRequest> build_image_request(ImageRequestInput const& input);

// A picture as stored: PNG bytes and their standard base64 text.
struct SeedreamImage {
  std::vector<std::uint8_t> png;
  std::string base64;
};

// Reads "/data/0/b64_json": the picture is decoded with limits (PNG or JPEG only) and always re-encoded as PNG.
Result<SeedreamImage> parse_seedream_response(Json const& reply);

// The user's text for an error reply of an images API; `reply` is null when the body was not JSON.
std::string map_image_api_error(std::uint16_t status, Json const& reply);

struct ImageExchangeCancelled {};
using ImageExchangeOutcome = std::variant<SeedreamImage, ImageExchangeCancelled, std::string>;

// Sends the request on `client` with the reply cap and `cancel` as its stop flag (checked every 50 ms), so a
// stop ends the exchange at once and wins over whatever the exchange gave.
ImageExchangeOutcome send_image_request(HttpClient const& client, HttpRequest request, std::atomic<bool> const& cancel);

}  // namespace orv
