#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accounts/session_credentials.h"
#include "support/http_client.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kDesktopClientId = "orvendale-desktop";

inline constexpr std::string_view kRefreshNoDeviceLoginText = "本机缺少设备登录信息，请重新登录";
inline constexpr std::string_view kRefreshNoDeviceIdText = "本机缺少设备标识，请重新登录";
inline constexpr std::string_view kRefreshNetworkText = "网络异常，已保留登录状态，稍后将自动重试";
inline constexpr std::string_view kRefreshNoAccessTokenText = "登录刷新成功，但未返回 Access Token";
inline constexpr std::string_view kRefreshNoRefreshTokenText = "登录刷新成功，但未返回新的 Refresh Token";
inline constexpr std::string_view kRefreshNoModelKeyText = "登录刷新成功，但未返回模型 API Key";
inline constexpr std::string_view kRefreshNoGatewayText = "登录刷新成功，但未返回模型网关地址";
inline constexpr std::string_view kLoginExpiredText = "登录状态已过期，请重新登录";
inline constexpr std::string_view kRefreshThrottledText = "登录刷新请求过于频繁，请稍后重试";
inline constexpr std::string_view kRefreshUnavailableText = "暂时无法恢复登录，请稍后重试";

// AccountSession::refresh of the managed session (see there): a usable access token, the session's or a
// renewed one; `stale` is the token the service just refused. A refused refresh token (401, 403 or a
// rejection code) ends the login; throttling, other refusals and network failures clear nothing and the
// pending request id is kept so the next attempt repeats it.
Result<std::string> refresh_session_credentials(AppHandle& app, std::optional<std::string_view> stale);

// POST "{base}/api/auth/refresh" with {client, deviceId, refreshToken, requestId} (keys in byte order), no
// bearer token.
HttpResult<HttpResponse> send_refresh_request(HttpClient const& client, std::string_view refresh_token,
                                              std::string_view device_id, std::string_view request_id);

}  // namespace orv
