#pragma once

#include <string_view>

#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kLogoutJobFailedText = "退出登录后台任务异常：{}";
inline constexpr std::string_view kLogoutAllJobFailedText = "退出全部设备后台任务异常：{}";
// The local login is gone all the same; the user learns that the lost device may still be signed in.
inline constexpr std::string_view kLogoutAllNotConfirmedText = "已退出本机登录，但未能退出其他设备，请检查网络后重新登录再试";

// Tells the account service that this device's session (`all`: every session of the account) is over:
// POST /api/auth/logout with {deviceId, refreshToken}, or /api/auth/logout-all without a body, bearing the
// session's access token (renewed first when the session holds none). Nothing is sent without the settings'
// device id, an access token or the vault's refresh token. Never fails. True only when the service
// confirmed the revoke (a 2xx answer that does not say `success: false`); for `all`, a refused access token
// is renewed and the request sent once more. The single-device revoke is not retried.
bool revoke_login_session(AppHandle& app, bool all);

// Revoke (best effort), then clear_login_session, in one blocking job.
Status provider_logout(AppHandle& app);
// The same for every device; answers kLogoutAllNotConfirmedText after clearing locally when the service did
// not confirm the revoke.
Status provider_logout_all(AppHandle& app);

}  // namespace orv
