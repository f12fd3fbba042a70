#include "accounts/session_refresh.h"

#include <cstdint>

#include "account_service/api_response.h"
#include "account_service/service_address.h"
#include "accounts/local_vault.h"
#include "accounts/login_response.h"
#include "accounts/provider_settings.h"
#include "host/app_handle.h"
#include "support/crypto.h"
#include "support/text.h"

namespace orv {
namespace {

constexpr std::string_view kRefreshContextLabel = "登录刷新";

bool is_success_status(int status) { return status >= 200 && status <= 299; }

// The refresh answer succeeded: a 2xx status, and no `success` member that is the boolean false.
bool is_refresh_success(ApiJson const& answer) {
  if (!is_success_status(answer.status)) {
    return false;
  }
  auto const* success = find_json_field(answer.value, {"success"});
  return success == nullptr || !success->is_boolean() || success->get<bool>();
}

Status clear_refresh_request_id(SessionCredentials& session) {
  auto id = session.refresh_request_id.lock();
  if (!id) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  (*id)->reset();
  return ok();
}

// The id of the pending renewal, made by the first attempt that finds none.
Result<std::string> pending_refresh_request_id(SessionCredentials& session) {
  auto id = session.refresh_request_id.lock();
  if (!id) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  if (!**id) {
    auto fresh = uuid_v4();
    if (!fresh) {
      return fail(fresh.error());
    }
    **id = std::move(*fresh);
  }
  return ***id;
}

// Stores a successful renewal; the steps are not undone when a later one fails.
Result<std::string> store_renewal(AppHandle& app, SessionCredentials& session, Json const& answer) {
  auto access_token = login_access_token(answer);
  if (!access_token) {
    return fail(std::string(kRefreshNoAccessTokenText));
  }
  auto refresh_token = login_refresh_token(answer);
  if (!refresh_token) {
    return fail(std::string(kRefreshNoRefreshTokenText));
  }
  auto model_api_key = login_model_api_key(answer);
  if (!model_api_key) {
    return fail(std::string(kRefreshNoModelKeyText));
  }
  auto gateway = json_text_field(answer, {"modelBaseUrl", "model_base_url"});
  if (!gateway) {
    return fail(std::string(kRefreshNoGatewayText));
  }
  auto base_url = validate_model_gateway_url(*gateway);
  if (!base_url) {
    return fail(base_url.error());
  }
  if (auto saved = save_refresh_token(app, *refresh_token); !saved) {
    return fail(saved.error());
  }
  auto settings = load_provider_settings(app);
  if (!settings) {
    return fail(settings.error());
  }
  settings->base_url = std::move(*base_url);
  if (auto saved = save_provider_settings(app, *settings); !saved) {
    return fail(saved.error());
  }
  if (auto stored = store_model_api_key(app, *model_api_key); !stored) {
    return fail(stored.error());
  }
  if (auto stored = set_access_token(app, *access_token); !stored) {
    return fail(stored.error());
  }
  if (auto cleared = clear_refresh_request_id(session); !cleared) {
    return fail(cleared.error());
  }
  // The session keeps the token trimmed; answer what callers will find there.
  return std::string(trim_unicode_whitespace(*access_token));
}

Result<std::string> judge_refusal(AppHandle& app, SessionCredentials& session, ApiJson const& answer) {
  if (answer.status == 401 || answer.status == 403 || is_refresh_token_rejected(answer.value)) {
    (void)clear_access_token(app);
    (void)clear_refresh_token(app);
    if (auto cleared = clear_refresh_request_id(session); !cleared) {
      return fail(cleared.error());
    }
    return fail(std::string(kLoginExpiredText));
  }
  if (answer.status == 429 || json_text_field(answer.value, {"code", "errorCode", "error_code"}) == "rate_limited") {
    return fail(std::string(kRefreshThrottledText));
  }
  if (auto message = json_text_field(answer.value, {"message", "error"})) {
    return fail(std::move(*message));
  }
  return fail(std::string(kRefreshUnavailableText));
}

}  // namespace

HttpResult<HttpResponse> send_refresh_request(HttpClient const& client, std::string_view refresh_token,
                                              std::string_view device_id, std::string_view request_id) {
  Json body = Json::object();
  body["client"] = kDesktopClientId;
  body["deviceId"] = device_id;
  body["refreshToken"] = refresh_token;
  body["requestId"] = request_id;
  return client.send(std::move(HttpRequest::post(account_service_url("/api/auth/refresh")).json(body)));
}

Result<std::string> refresh_session_credentials(AppHandle& app, std::optional<std::string_view> stale) {
  auto session = app.state().try_get<SessionCredentials>();
  if (!session) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  auto const refresh_lock = session->refresh_lock.lock();
  if (!refresh_lock) {
    return fail(std::string(kRefreshStateUnavailableText));
  }

  // Someone renewed while this caller waited, or the caller simply had not looked yet.
  if (auto current = session_access_token(*session); current && (!stale || *current != *stale)) {
    return std::move(*current);
  }

  auto vault = managed_vault(app);
  if (!vault) {
    return fail(vault.error());
  }
  auto refresh_token = vault_refresh_token(**vault);
  if (!refresh_token) {
    return fail(refresh_token.error());
  }
  auto settings = load_provider_settings(app);
  if (!settings) {
    return fail(std::string(kRefreshNoDeviceLoginText));
  }
  if (!settings->device_id || trim_unicode_whitespace(*settings->device_id).empty()) {
    return fail(std::string(kRefreshNoDeviceIdText));
  }
  auto request_id = pending_refresh_request_id(*session);
  if (!request_id) {
    return fail(request_id.error());
  }
  auto client = get_account_http_client();
  if (!client) {
    return fail(client.error());
  }

  // One immediate resend of the same request when no answer came: the request id lets the service
  // recognise a renewal it already performed.
  auto sent = send_refresh_request(*client, *refresh_token, *settings->device_id, *request_id);
  if (!sent && !sent.error().response_head_received) {
    sent = send_refresh_request(*client, *refresh_token, *settings->device_id, *request_id);
  }
  if (!sent && !sent.error().response_head_received) {
    return fail(std::string(kRefreshNetworkText));
  }
  auto const status = static_cast<std::uint16_t>(sent ? sent->status : sent.error().status);
  auto const body = sent ? Result<std::string>(std::move(sent->body)) : Result<std::string>(fail(sent.error().message));
  auto answer = read_api_json(status, body, kRefreshContextLabel);
  if (!answer) {
    return fail(answer.error());
  }
  if (is_refresh_success(*answer)) {
    return store_renewal(app, *session, answer->value);
  }
  return judge_refusal(app, *session, *answer);
}

std::optional<RefreshLock> hold_refresh_lock(AppHandle& app) {
  auto session = app.state().try_get<SessionCredentials>();
  if (!session) {
    return std::nullopt;
  }
  return session->refresh_lock.lock_ignoring_poison();
}

}  // namespace orv
