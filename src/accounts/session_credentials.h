#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account_service/token_source.h"
#include "support/guarded.h"
#include "support/http_client.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The in-memory login session of this run: never written to disk (what outlives the run is in the vault).
// Each field has a mutex of its own and is poisoned independently; a poisoned field answers its fixed text
// for the rest of the run. Created empty, every lock free.
struct SessionCredentials {
  struct RefreshSlot {};

  // Stored trimmed; a blank value reads as absent.
  Guarded<std::optional<std::string>> model_api_key;
  Guarded<std::optional<std::string>> access_token;
  // The request id of the renewal in progress (a lower-case UUID v4), as the vault keeps it; owned by the
  // account session.
  Guarded<std::optional<std::string>> refresh_request_id;
  // Held by the account session for the whole of one renewal.
  Guarded<RefreshSlot> refresh_lock;
};

inline constexpr std::string_view kModelKeyUnavailableText = "模型凭证状态不可用";
inline constexpr std::string_view kNoModelKeyText = "尚未登录私有 API";
inline constexpr std::string_view kNoAccessTokenText = "请重新登录以启用消耗统计";

Result<std::string> session_model_api_key(SessionCredentials& session);
Status set_session_model_api_key(SessionCredentials& session, std::string_view key);
Status clear_session_model_api_key(SessionCredentials& session);

Result<std::string> session_access_token(SessionCredentials& session);
Status set_session_access_token(SessionCredentials& session, std::string_view token);
Status clear_session_access_token(SessionCredentials& session);

// The same through the application's managed state (current_access_token is the token source's).
Status set_access_token(AppHandle& app, std::string_view token);
Status clear_access_token(AppHandle& app);

// The model key of the session, else the vault's (not copied into the session). A failure is always the
// vault's text, never the session's.
Result<std::string> resolve_model_api_key(AppHandle& app);
// Vault first; the session only when the vault took the key.
Status store_model_api_key(AppHandle& app, std::string_view key);
// Vault and session, the session also when the vault fails; the vault's failure wins.
Status clear_model_api_key(AppHandle& app);

// The shared account-service client, built once per run; a failed build answers "无法初始化账号服务连接" for
// the rest of the run.
Result<HttpClient> get_account_http_client();

}  // namespace orv
