/*
 * Picks the credentials out of a login answer and hands them to the managed account session.
 * read_login_tokens runs the single readers in a fixed order and stops at the first failure, so
 * its caller gets a full set or one error text, and apply_login_response stores such a set. The
 * refresh-token check stands apart and looks only at an answer's error code.
 */
#include "accounts/login_response.h"

#include <algorithm>
#include <array>
#include <optional>

#include "account_service/api_response.h"
#include "accounts/account_session.h"

namespace orv {
namespace {

// Matched exactly; a code outside this list does not count as a rejection.
constexpr auto kRefreshTokenRejectionCodes = std::to_array<std::string_view>(
    {"user_disabled", "device_mismatch", "invalid_refresh_token", "refresh_token_expired", "refresh_token_revoked"});

}  // namespace

Result<std::string> login_access_token(Json const& answer) {
  // Both specific names are tried over the whole answer before the plain one:
  // {"token":"a","data":{"accessToken":"b"}} gives "b".
  if (auto token = json_text_field(answer, {"accessToken", "access_token"})) {
    return std::move(*token);
  }
  if (auto token = json_text_field(answer, {"token"})) {
    return std::move(*token);
  }
  return fail(std::string(kLoginNoAccessTokenText));
}

Result<std::string> login_refresh_token(Json const& answer) {
  if (auto token = json_text_field(answer, {"refreshToken", "refresh_token"})) {
    return std::move(*token);
  }
  return fail(std::string(kLoginNoRefreshTokenText));
}

Result<std::string> login_model_api_key(Json const& answer) {
  auto key = json_text_field(answer, {"apiKey", "api_key"});
  if (!key) {
    return fail(std::string(kLoginNoModelKeyText));
  }
  // Refused with its own text, so a wrong kind of key is told apart from a missing one.
  if (looks_like_site_token(*key)) {
    return fail(std::string(kLoginSiteTokenAsModelKeyText));
  }
  return std::move(*key);
}

bool is_refresh_token_rejected(Json const& answer) {
  auto const code = json_text_field(answer, {"code", "errorCode", "error_code"});
  // An answer without a code counts as not rejected.
  return code && std::ranges::find(kRefreshTokenRejectionCodes, *code) != kRefreshTokenRejectionCodes.end();
}

bool looks_like_site_token(std::string_view text) { return looks_like_website_login_token(text); }

Result<LoginTokens> read_login_tokens(Json const& answer, std::string_view no_gateway_text) {
  LoginTokens tokens;
  tokens.access_token = ORV_TRY(login_access_token(answer));
  tokens.refresh_token = ORV_TRY(login_refresh_token(answer));
  tokens.model_api_key = ORV_TRY(login_model_api_key(answer));
  if (auto gateway = json_text_field(answer, {"modelBaseUrl", "model_base_url"})) {
    tokens.model_base_url = std::move(*gateway);
  } else {
    return fail(std::string(no_gateway_text));
  }
  return tokens;
}

Result<ProviderStatus> apply_login_response(AppHandle& app, LoginTokens const& tokens, std::string device_id,
                                            std::string display_name) {
  // Without a managed session the call fails here, before anything is stored.
  auto session = ORV_TRY(managed_account_session(app));
  return session->store_login(
      LoginRecord{.tokens = tokens, .device_id = std::move(device_id), .display_name = std::move(display_name)});
}

}  // namespace orv
