/*
 * Turns an image request into a call to an images API, and the reply into a PNG or a message for
 * the user. build_image_request checks model and size, measures the references and sets headers
 * and body; send_image_request runs the exchange and sorts its result into a picture, a
 * cancellation or an error text. A 2xx reply goes through parse_seedream_response, another status
 * through map_image_api_error. No state is kept between calls.
 */
#include "images/seedream.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "images/image_data_url.h"
#include "images/picture_codec.h"
#include "support/base64.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/url.h"

namespace orv {
namespace {

struct SizeChoice {
  std::string_view choice;
  std::string_view sent;
};

// The explicit sizes are enlarged with their proportions kept: 1536x1024 and 2496x1664 are both
// 3:2. A size outside the table is refused rather than passed on.
constexpr std::array kSizes{
    SizeChoice{"auto", "2K"},
    SizeChoice{"1024x1024", "2048x2048"},
    SizeChoice{"1536x1024", "2496x1664"},
    SizeChoice{"1024x1536", "1664x2496"},
};

// 31,457,280 bytes make exactly 41,943,040 Base64 characters, 4 for every 3 bytes, so both limits
// describe the same largest picture.
constexpr std::size_t kPictureMaxBase64Chars = 41'943'040;
constexpr std::size_t kPictureMaxBytes = 31'457'280;

// The result points into the given value and must not outlive it. A missing path gives null
// instead of an exception.
Json const* json_at(Json const& value, std::string_view pointer_text) {
  try {
    Json::json_pointer const pointer{std::string(pointer_text)};
    if (!value.contains(pointer)) return nullptr;
    return &value.at(pointer);
  } catch (Json::exception const&) {
    return nullptr;
  }
}

// The server's message, cut before its request id, on one line and at most 600 characters; none when empty.
std::optional<std::string> server_message(Json const& reply) {
  Json const* message = json_at(reply, "/error/message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  std::string_view text = message->get_ref<std::string const&>();
  // For "quota used (request id: 1)" the cut leaves a trailing space, which is why trimming comes
  // after it.
  if (auto const cut = text.find("(request id:"); cut != std::string_view::npos) text = text.substr(0, cut);
  text = trim_unicode_whitespace(text);
  std::string line(text);
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  // The ellipsis is added after the 600 scalars kept, so a shortened message can be told from a
  // complete one.
  std::string_view const kept = truncate_scalars(line, kImageServerMessageMaxScalars);
  if (kept.size() < line.size()) line = std::string(kept) + "…";
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

std::string normalize_image_base_url(std::string_view base_url) {
  std::string_view text = base_url;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string normalized(text);
  auto const parsed = Url::parse(normalized);
  if (parsed) {
    std::string const path = parsed->path();
    if (path.empty() || path == "/") normalized += "/v1";
  }
  return normalized;
}

Result<Json> build_seedream_body(std::string_view prompt, std::string_view size, std::vector<std::string> const& references) {
  auto const found = std::ranges::find(kSizes, size, &SizeChoice::choice);
  if (found == kSizes.end()) return fail("不支持的图片尺寸");
  if (references.size() > kMaxReferenceImages) return fail("参考图片数量超限");
  std::size_t total = 0;
  for (auto const& reference : references) {
    auto decoded = ORV_TRY(decode_image_data_url(reference));
    total += decoded.bytes.size();
    if (total > kMaxReferenceTotalBytes) return fail("参考图片总大小不能超过 20 MB");
  }
  // Json keeps its members in byte order of the names.
  Json body{
      {"model", kSeedreamModel},
      {"prompt", prompt},
      {"response_format", "b64_json"},
      {"sequential_image_generation", "disabled"},
      {"size", found->sent},
      {"stream", false},
      {"watermark", false},
  };
  if (!references.empty()) body["image"] = references;
  return body;
}

Result<HttpRequest> build_image_request(ImageRequestInput const& input) {
  std::string const url = normalize_image_base_url(input.base_url) + "/images/generations";
  if (input.model != kSeedreamModel) return fail("仅支持豆包生图");
  auto body = ORV_TRY(build_seedream_body(input.prompt, input.size, input.references));
  HttpRequest request = HttpRequest::post(url);
  request.header("Authorization", fmt::format("Bearer {}", input.api_key));
  // Built only from thread, call and model, so a repeat of the same call carries the same key even
  // when its prompt or size differs.
  request.header("Idempotency-Key", fmt::format("orvendale-image:{}:{}:{}", input.thread_id, input.call_id, input.model));
  // Named here so that it comes before the product headers the caller adds.
  request.header("Content-Type", "application/json");
  request.raw(to_compact_json(body));
  return request;
}

Result<SeedreamImage> parse_seedream_response(Json const& reply) {
  Json const* data = json_at(reply, "/data/0/b64_json");
  if (data == nullptr || !data->is_string()) return fail("豆包图片渠道没有返回图片数据");
  std::string_view text = trim_unicode_whitespace(data->get_ref<std::string const&>());
  // The declared type is dropped and the format is found from the bytes further down. 23 and 22
  // are the lengths of the two prefixes.
  if (text.starts_with("data:image/jpeg;base64,")) {
    text.remove_prefix(23);
  } else if (text.starts_with("data:image/png;base64,")) {
    text.remove_prefix(22);
  }
  if (text.size() > kPictureMaxBase64Chars) return fail(std::string(kImageDataSizeText));
  auto bytes = base64_decode_strict(text);
  if (!bytes) return fail(std::string(kImageDataUndecodableText));
  if (bytes->empty() || bytes->size() > kPictureMaxBytes) return fail(std::string(kImageDataSizeText));
  auto const format = detect_picture_format(*bytes);
  if (!format) return fail(std::string(kImageContentInvalidText));
  if (*format != PictureFormat::Png && *format != PictureFormat::Jpeg) return fail("豆包图片格式无效");
  PictureLimits const limits;
  auto picture = *format == PictureFormat::Png ? decode_png_limited(*bytes, limits) : decode_jpeg_limited(*bytes, limits);
  if (!picture) return fail("豆包返回的图片损坏或尺寸过大");
  // The compressed input is no longer needed, so its memory is given up before the PNG is made.
  bytes->clear();
  bytes->shrink_to_fit();
  auto png = encode_png(*picture);
  if (!png) return fail("无法转换豆包图片格式");
  // Re-encoding can enlarge a picture, a JPEG above all, so the limit is applied again to the
  // result.
  if (png->size() > kPictureMaxBytes) return fail(std::string(kImageDataSizeText));
  // Must come before the return, which moves the bytes out of png.
  std::string base64 = base64_encode(std::span<std::uint8_t const>(*png));
  return SeedreamImage{std::move(*png), std::move(base64)};
}

// Login and quota statuses get fixed texts whatever the server says. For 5xx the server's message
// follows a prefix, for the remaining statuses it stands alone; without a message the status is
// shown.
std::string map_image_api_error(std::uint16_t status, Json const& reply) {
  if (status == 401 || status == 403) return "图片模型凭证无效，请重新登录";
  if (status == 429) return "图片生成额度不足或请求过于频繁，请稍后重试";
  auto const message = server_message(reply);
  if (status >= 500 && status <= 599) {
    if (message) return "图片生成渠道暂时不可用：" + *message;
    return fmt::format("图片生成渠道暂时不可用（HTTP {}）", http_status_display(status));
  }
  if (message) return *message;
  return fmt::format("图片生成失败（HTTP {}）", http_status_display(status));
}

ImageExchangeOutcome send_image_request(HttpClient const& client, HttpRequest request, std::atomic<bool> const& cancel) {
  // Only a pointer is stored, so the flag must outlive the exchange.
  request.cancel = &cancel;
  request.max_body_bytes = kImageReplyMaxBytes;
  auto response = client.send(std::move(request));
  // A stop decides the outcome whatever the exchange gave.
  if (cancel.load()) return ImageExchangeCancelled{};
  if (!response) {
    HttpError const& error = response.error();
    switch (error.kind) {
      case HttpErrorKind::Cancelled: return ImageExchangeCancelled{};
      case HttpErrorKind::BodyTooLarge: return std::string(kImageReplyTooLargeText);
      default: break;
    }
    // Tested before the timeout: when the head has arrived and the body then stalls, the user is
    // told of an invalid reply, not of a timeout.
    if (error.response_head_received) return std::string(kImageReplyBrokenText);
    if (error.is_timeout()) return std::string(kImageGenerationTimeoutText);
    return std::string(kImageGatewayUnreachableText);
  }
  JsonReadOptions options;
  options.allow_duplicate_keys = true;
  auto parsed = parse_json(response->body, options);
  // A body that is not JSON becomes null, so an error status still gets its text and a 2xx reply
  // ends as one without image data.
  Json const reply = parsed ? std::move(*parsed) : Json(nullptr);
  // The parsed reply owns its text by now; emptying the body avoids holding a large picture's
  // Base64 twice during decoding.
  response->body.clear();
  response->body.shrink_to_fit();
  if (response->status < 200 || response->status > 299) {
    return map_image_api_error(static_cast<std::uint16_t>(response->status), reply);
  }
  auto image = parse_seedream_response(reply);
  if (!image) return std::move(image.error());
  return std::move(*image);
}

}  // namespace orv
