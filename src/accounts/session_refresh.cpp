/*
 * Builds the account service's token refresh POST, and lets code that holds only the app handle
 * refresh the managed session.
 */
#include "accounts/session_refresh.h"

#include <cstdint>

#include "account_service/service_address.h"
#include "accounts/account_session.h"

namespace orv {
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
  // When the session lookup fails, its error is returned here and no refresh is attempted.
  auto session = ORV_TRY(managed_account_session(app));
  return session->refresh(stale);
}

}  // namespace orv
