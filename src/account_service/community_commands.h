#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kCommunityMethodUnsupportedText = "Lumarel仅支持读取、发布和删除操作";
inline constexpr std::string_view kCommunityNetworkText = "Lumarel网络异常，请稍后重试";
inline constexpr std::string_view kCommunityJobFailedText = "Lumarel请求执行失败";
inline constexpr std::string_view kCommunityUploadContextLabel = "社区图片上传";
inline constexpr std::string_view kCommunityUploadNetworkText = "社区图片上传失败，请稍后重试";
inline constexpr std::string_view kCommunityUploadJobFailedText = "社区图片上传任务执行失败";
inline constexpr std::string_view kCommunityImageSizeText = "单张图片必须小于 8 MB";
inline constexpr std::string_view kCommunityImageTypeText = "仅支持 JPEG、PNG、WebP 或 GIF 图片";
inline constexpr std::size_t kMaxCommunityImageBytes = 8 * 1024 * 1024;

// The argument `input` of community_request.
struct CommunityRequestInput {
  std::string path;  // with its query; trimmed before use
  std::string method;  // "GET", "POST" or "DELETE", exact
  std::optional<Json> body;  // sent with a POST only; none (or null) sends the JSON literal null
};

// The argument `input` of community_upload_image.
struct CommunityImageUploadInput {
  std::string media_type;
  std::string bytes;
};

// Both records read from an object by name or from an array in declared order; other members are ignored.
Result<CommunityRequestInput> community_request_input_from_json(Json const& value);
Result<CommunityImageUploadInput> community_image_upload_input_from_json(Json const& value);

// An answer as it arrived: the status, and the body or the failure of reading it after the head came.
struct CommunityHttpAnswer {
  std::uint16_t status = 0;
  Result<std::string> body;
};

// The blocking body of community_request: the path checked against the service's addresses, the session's
// access token when there is one (a failed renewal only means the request goes without), and when the
// service refuses the token one renewal and one resend. The answer is the service's whole JSON envelope.
Result<Json> send_community_request(AppHandle& app, CommunityRequestInput const& input);

// Sends one request: GET, POST (with `body` as JSON, null when none) or DELETE, with a bearer token when one
// is given. Any other method is refused before anything is sent.
Result<CommunityHttpAnswer> send_community_http(HttpClient const& client, std::string_view method, std::string const& url,
                                                std::optional<Json> const& body, std::optional<std::string> const& token);

// The blocking body of community_upload_image: never sent without an access token.
Result<Json> community_upload_image_blocking(AppHandle& app, CommunityImageUploadInput const& input);

// POSTs the image bytes as the raw body, typed by the media type, with the bearer token.
Result<CommunityHttpAnswer> build_community_upload_request(HttpClient const& client, std::string const& url,
                                                           CommunityImageUploadInput const& input, std::string_view token);

// The size and media-type checks of an upload, made before any network use.
Status check_community_image(CommunityImageUploadInput const& input);

}  // namespace orv
