/*
 * Holds the run's model key and access token in lockable session fields, and pairs the session
 * with the vault for the model key. Both fields go through read_field and assign_field, so a lock
 * that cannot be taken is reported alike for each, with that field's own text. The AppHandle
 * functions first look the session up in the managed state, and the setters and clearers treat a
 * missing session like an unavailable field.
 */
#include "accounts/session_credentials.h"

#include "accounts/local_vault.h"
#include "command/http_clients.h"
#include "host/app_handle.h"
#include "support/text.h"

namespace orv {
namespace {

using TextField = Guarded<std::optional<std::string>>;

// The value is copied out while the lock is held, so the caller's string is unaffected by a later
// change to the field.
Result<std::string> read_field(TextField& field, std::string_view unavailable, std::string_view absent) {
  auto lock = field.lock();
  if (!lock) {
    return fail(std::string(unavailable));
  }
  auto const& value = **lock;
  if (!value || trim_unicode_whitespace(*value).empty()) {
    return fail(std::string(absent));
  }
  return *value;
}

// Setting and clearing share this path: std::nullopt empties the field.
Status assign_field(TextField& field, std::optional<std::string> value, std::string_view unavailable) {
  auto lock = field.lock();
  if (!lock) {
    return fail(std::string(unavailable));
  }
  **lock = std::move(value);
  return ok();
}

std::shared_ptr<SessionCredentials> managed_session(AppHandle& app) {
  return app.state().try_get<SessionCredentials>();
}

}  // namespace

Result<std::string> session_model_api_key(SessionCredentials& session) {
  return read_field(session.model_api_key, kModelKeyUnavailableText, kNoModelKeyText);
}

// A key of nothing but spaces is stored as an empty string, which read_field then reports as
// absent, just as after a clear.
Status set_session_model_api_key(SessionCredentials& session, std::string_view key) {
  return assign_field(session.model_api_key, std::string(trim_unicode_whitespace(key)), kModelKeyUnavailableText);
}

Status clear_session_model_api_key(SessionCredentials& session) {
  return assign_field(session.model_api_key, std::nullopt, kModelKeyUnavailableText);
}

Result<std::string> session_access_token(SessionCredentials& session) {
  return read_field(session.access_token, kAccessTokenUnavailableText, kNoAccessTokenText);
}

Status set_session_access_token(SessionCredentials& session, std::string_view token) {
  return assign_field(session.access_token, std::string(trim_unicode_whitespace(token)), kAccessTokenUnavailableText);
}

Status clear_session_access_token(SessionCredentials& session) {
  return assign_field(session.access_token, std::nullopt, kAccessTokenUnavailableText);
}

Status set_access_token(AppHandle& app, std::string_view token) {
  auto session = managed_session(app);
  if (!session) {
    return fail(std::string(kAccessTokenUnavailableText));
  }
  return set_session_access_token(*session, token);
}

Status clear_access_token(AppHandle& app) {
  auto session = managed_session(app);
  if (!session) {
    return fail(std::string(kAccessTokenUnavailableText));
  }
  return clear_session_access_token(*session);
}

Result<std::string> resolve_model_api_key(AppHandle& app) {
  // Every session failure falls through to the vault, whether the session is missing, its field
  // unavailable or the key blank.
  if (auto session = managed_session(app)) {
    if (auto key = session_model_api_key(*session)) {
      return key;
    }
  }
  auto vault = ORV_TRY(managed_vault(app));
  return vault_model_api_key(*vault);
}

Status store_model_api_key(AppHandle& app, std::string_view key) {
  auto vault = ORV_TRY(managed_vault(app));
  ORV_TRY(vault_save_model_api_key(*vault, key));
  auto session = managed_session(app);
  // The vault has already taken the key here, so a failure from this point on does not undo the
  // save.
  if (!session) {
    return fail(std::string(kModelKeyUnavailableText));
  }
  return set_session_model_api_key(*session, key);
}

Status clear_model_api_key(AppHandle& app) {
  // Both results start as failures, so a vault or session that cannot be obtained is reported
  // instead of passing for cleared.
  Status vault_cleared = fail(std::string(kVaultUnavailableText));
  if (auto vault = managed_vault(app)) {
    vault_cleared = vault_clear_model_api_key(**vault);
  }
  Status session_cleared = fail(std::string(kModelKeyUnavailableText));
  if (auto session = managed_session(app)) {
    session_cleared = clear_session_model_api_key(*session);
  }
  return vault_cleared ? session_cleared : vault_cleared;
}

Result<HttpClient> get_account_http_client() { return account_http_client(); }

}  // namespace orv
