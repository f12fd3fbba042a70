#pragma once

#include <string>
#include <string_view>

#include "accounts/provider_settings.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// Readers of the credentials in a login answer (password login, DingTalk ticket exchange, session refresh).
// Members are never read at fixed paths: each is looked up under its alternative names at any depth
// (json_text_field), and only a non-blank string or a number counts.

// The four texts of a successful login, each non-blank as the readers return them.
struct LoginTokens {
  std::string access_token;
  std::string refresh_token;
  std::string model_api_key;
  std::string model_base_url;  // as the answer gave it, not yet checked
};

inline constexpr std::string_view kLoginNoAccessTokenText = "PRILVO 登录成功，但未返回 Access Token";
inline constexpr std::string_view kLoginNoRefreshTokenText = "PRILVO 登录成功，但未返回 Refresh Token，请更新服务端后重试";
inline constexpr std::string_view kLoginNoModelKeyText = "PRILVO 服务端尚未返回模型 API Key，请先更新服务端后重试";
inline constexpr std::string_view kLoginSiteTokenAsModelKeyText = "PRILVO 认证配置错误：网站登录 Token 不能作为模型 API Key";
inline constexpr std::string_view kLoginNoGatewayText = "登录成功，但未返回模型网关地址";
inline constexpr std::string_view kLoginInvalidModelKeyText = "登录响应中的模型 API Key 无效";
inline constexpr std::string_view kLoginIncompleteText = "登录响应不完整，请重新登录";

// `accessToken`/`access_token`, else `token`.
Result<std::string> login_access_token(Json const& answer);
Result<std::string> login_refresh_token(Json const& answer);
// `apiKey`/`api_key`; a website login token there is refused.
Result<std::string> login_model_api_key(Json const& answer);
// The answer's `code`/`errorCode`/`error_code` says the refresh token is no good (case counts).
bool is_refresh_token_rejected(Json const& answer);
// A website login token (a JWT: "eyJ" and exactly two dots) is never a model key.
bool looks_like_site_token(std::string_view text);

// The four texts of a login answer (password login, DingTalk exchange); the first one missing is the failure,
// a missing gateway answering `no_gateway_text`.
Result<LoginTokens> read_login_tokens(Json const& answer, std::string_view no_gateway_text);

// AccountSession::store_login of the managed session for a login that remembers nothing: settings, vault and
// session as one step, the previous login whole on any failure.
Result<ProviderStatus> apply_login_response(AppHandle& app, LoginTokens const& tokens, std::string device_id,
                                            std::string display_name);

}  // namespace orv
