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

// A usable access token for the account service: the session's, or a renewed one.
//
// `stale` is the token the service just refused, or nothing when the caller found no token in the session.
// When the session already holds another token (someone renewed meanwhile), that token is the answer and no
// request is made. Renewals are single-flight for the process: the whole call holds the session's refresh
// lock, up to two sends of the refresh request (about two client time-outs). A refused refresh token
// (401, 403 or a rejection code) ends the login: the session's access token and the vault's refresh token
// are cleared. Throttling, other refusals and network failures clear nothing, and the pending request id is
// kept so the next attempt repeats it. The failure text is final: callers pass it on unchanged.
Result<std::string> refresh_session_credentials(AppHandle& app, std::optional<std::string_view> stale);

// POST "{base}/api/auth/refresh" with {client, deviceId, refreshToken, requestId} (keys in byte order), no
// bearer token.
HttpResult<HttpResponse> send_refresh_request(HttpClient const& client, std::string_view refresh_token,
                                              std::string_view device_id, std::string_view request_id);

using RefreshLock = Guarded<SessionCredentials::RefreshSlot>::Lock;

// Waits for a renewal in flight and keeps any other from starting while the caller changes the account
// (storing a login, clearing it at logout): a renewal of the previous account then can never store its
// tokens over the new state. The lock guards no data, so a poisoned one is still taken (the caller's work
// must not be refused because an earlier renewal broke). Nothing when no session is managed.
std::optional<RefreshLock> hold_refresh_lock(AppHandle& app);

}  // namespace orv
