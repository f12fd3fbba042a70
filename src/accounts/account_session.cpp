/*
 * Keeps a login in step across three stores: the vault record, the provider settings file and the
 * in-memory SessionCredentials. refresh() lets one caller lead a renewal while others wait on its
 * Flight; the leader goes through renew and send_renewal to store_renewal or judge_refusal.
 * store_login and clear_login raise generation_, which makes a renewal begun earlier drop its
 * answer. Storing or ending a login runs under change_mutex_; where the locks nest, the order is
 * refresh_lock, change_mutex_, flight_mutex_. manage_account_session must run after
 * SessionCredentials are managed, or no session is registered.
 */
#include "accounts/account_session.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

#include "account_service/api_response.h"
#include "accounts/local_vault.h"
#include "accounts/session_refresh.h"
#include "host/app_handle.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/os_error.h"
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
  // With status 200, {"success":false} is a failure, while a missing member or the string "false"
  // counts as success.
  auto const* success = find_json_field(answer.value, {"success"});
  return success == nullptr || !success->is_boolean() || success->get<bool>();
}

Status set_request_id(SessionCredentials& credentials, std::optional<std::string> id) {
  auto slot = credentials.refresh_request_id.lock();
  if (!slot) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  **slot = std::move(id);
  return ok();
}

// What `provider-settings.json` held before a change: its bytes, or nothing when there was no file.
struct SettingsFileBefore {
  std::filesystem::path path;
  std::optional<std::string> bytes;
};

Result<SettingsFileBefore> read_settings_before(AppHandle& app) {
  auto path = ORV_TRY(provider_settings_path(app));
  SettingsFileBefore before{path, std::nullopt};
  if (auto bytes = read_file_text(path)) {
    before.bytes = std::move(*bytes);
  }
  return before;
}

// Puts the old bytes back, or removes the file when there was none. Failures in here are dropped,
// so the caller reports the error that made it roll back.
void restore_settings_file(SettingsFileBefore const& before) {
  if (before.bytes) {
    (void)write_file_atomic(before.path, *before.bytes);
  } else {
    (void)file_operations().remove_file(before.path);
  }
}


}  // namespace

// One renewal being sent; its outcome is shared by every caller that waits for it.
struct AccountSession::Flight {
  // Guards `outcome` alone; which Flight is current is guarded by the session's flight_mutex_, so
  // a waiter does not block callers who want to join.
  std::mutex mutex;
  std::condition_variable done_signal;
  std::optional<Result<std::string>> outcome;
};

AccountSession::AccountSession(AppHandle& app, std::shared_ptr<SessionCredentials> credentials)
    : app_(app), credentials_(std::move(credentials)) {}

Result<std::string> AccountSession::access_token() { return session_access_token(*credentials_); }

// Tells whether a login was stored or cleared since `generation` was read: a renewal begun at 3 is
// superseded once store_login has made it 4. Callers hold change_mutex_, under which generation_
// is raised, so an answer of false holds until they release it.
bool AccountSession::superseded(std::uint64_t generation) {
  std::lock_guard lock(flight_mutex_);
  return generation != generation_;
}

bool AccountSession::renewal_in_flight() {
  {
    std::lock_guard lock(flight_mutex_);
    if (flight_) {
      return true;
    }
  }
  // With no Flight the credentials' own lock is tried: held elsewhere or poisoned also counts as
  // in flight. A lock gained here is released on return.
  auto const held = credentials_->refresh_lock.try_lock_ignoring_poison();
  return !held || credentials_->refresh_lock.is_poisoned();
}

Result<std::string> AccountSession::refresh(std::optional<std::string_view> stale) {
  // A renewal that broke its lock left the session in doubt: no renewal for the rest of the run.
  if (credentials_->refresh_lock.is_poisoned()) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  std::shared_ptr<Flight> flight;
  bool leader = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(flight_mutex_);
    // Joining, finding a newer token and starting a Flight are decided under one lock, so two
    // callers cannot both lead. If the session holds B, a caller with stale A gets B at once, one
    // with stale B starts a renewal, and one with no stale token takes whatever is held.
    if (flight_) {
      flight = flight_;
    } else {
      // Someone renewed while this caller waited, or the caller simply had not looked yet.
      if (auto current = session_access_token(*credentials_); current && (!stale || *current != *stale)) {
        return current;
      }
      flight = flight_ = std::make_shared<Flight>();
      leader = true;
      generation = generation_;
    }
  }
  if (!leader) {
    std::unique_lock wait(flight->mutex);
    // The predicate also covers an outcome published before the wait began, and spurious wakeups.
    // Running out of time fails this waiter alone; the leader carries on.
    if (!flight->done_signal.wait_for(wait, kRenewalWaitLimit, [&] { return flight->outcome.has_value(); })) {
      return fail(std::string(kRefreshNetworkText));
    }
    return *flight->outcome;
  }

  // The outcome is published whatever happens, an exception included: waiters must never hang.
  std::optional<Result<std::string>> outcome;
  struct Publish {
    AccountSession& session;
    std::shared_ptr<Flight> const& flight;
    std::optional<Result<std::string>>& outcome;
    ~Publish() {
      {
        // The Flight is unregistered before its outcome is published. After a success the session
        // already holds the new token by then, so a late caller finds it there instead of joining
        // a finished Flight.
        std::lock_guard lock(session.flight_mutex_);
        if (session.flight_ == flight) {
          session.flight_.reset();
        }
      }
      std::lock_guard lock(flight->mutex);
      // `outcome` is still empty here only when renew threw.
      flight->outcome = outcome ? std::move(*outcome) : Result<std::string>(fail(std::string(kRefreshUnavailableText)));
      flight->done_signal.notify_all();
    }
  } publish{*this, flight, outcome};
  outcome = renew(generation);
  // The return value is copied before `publish` is destroyed, so its destructor may move from
  // `outcome` afterwards. `publish` must stay declared after the variables it refers to.
  return *outcome;
}

Result<std::string> AccountSession::renew(std::uint64_t generation) {
  auto const renewal_lock = credentials_->refresh_lock.lock();
  if (!renewal_lock) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  return send_renewal(generation);
}

Result<std::string> AccountSession::send_renewal(std::uint64_t generation) {
  auto vault = ORV_TRY(managed_vault(app_));
  auto record = ORV_TRY(vault_read_record(*vault));
  if (!record.refresh_token || trim_unicode_whitespace(*record.refresh_token).empty()) {
    return fail(std::string(kVaultNothingSavedText));
  }
  std::string const refresh_token = *record.refresh_token;
  auto settings = load_provider_settings(app_);
  if (!settings) {
    return fail(std::string(kRefreshNoDeviceLoginText));
  }
  if (!settings->device_id || trim_unicode_whitespace(*settings->device_id).empty()) {
    return fail(std::string(kRefreshNoDeviceIdText));
  }

  // The id of the pending renewal, from the vault when an earlier run sent it: saved before the request
  // leaves, so a crash after the service rotated the token can still ask for the same renewal again.
  std::string request_id;
  if (record.refresh_request_id && !record.refresh_request_id->empty()) {
    request_id = *record.refresh_request_id;
  } else {
    auto fresh = ORV_TRY(uuid_v4());
    request_id = std::move(fresh);
    std::lock_guard change(change_mutex_);
    if (superseded(generation)) {
      return access_token();
    }
    ORV_TRY(vault_change_record(*vault, [&](StoredCredentials& current) -> Status {
      // The record was read before change_mutex_ was taken; if the vault holds another refresh
      // token by now, the new id must not be tied to it.
      if (current.refresh_token != refresh_token) {
        return fail(std::string(kRefreshUnavailableText));
      }
      current.refresh_request_id = request_id;
      return ok();
    }));
  }
  ORV_TRY(set_request_id(*credentials_, request_id));
  auto client = ORV_TRY(get_account_http_client());

  // One immediate resend of the same request when no answer came.
  auto sent = send_refresh_request(client, refresh_token, *settings->device_id, request_id);
  // Resent only when no head arrived, and with the same request id, so both attempts name one
  // renewal. A head with a broken body is an answer and is not repeated.
  if (!sent && !sent.error().response_head_received) {
    sent = send_refresh_request(client, refresh_token, *settings->device_id, request_id);
  }
  if (!sent && !sent.error().response_head_received) {
    return fail(std::string(kRefreshNetworkText));
  }
  auto const status = static_cast<std::uint16_t>(sent ? sent->status : sent.error().status);
  auto const body = sent ? Result<std::string>(std::move(sent->body)) : Result<std::string>(fail(sent.error().message));
  auto answer = ORV_TRY(read_api_json(status, body, kRefreshContextLabel));
  if (is_refresh_success(answer)) {
    return store_renewal(generation, answer.value);
  }
  return judge_refusal(generation, answer);
}

// All four fields and the gateway address are checked before the first write. An incomplete answer
// thus leaves tokens, settings and the pending id as they were, and the next renewal sends that id
// again.
Result<std::string> AccountSession::store_renewal(std::uint64_t generation, Json const& answer) {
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
  auto base_url = ORV_TRY(validate_model_gateway_url(*gateway));
  auto vault = ORV_TRY(managed_vault(app_));

  std::lock_guard change(change_mutex_);
  // A login stored or cleared meanwhile wins: this answer belongs to the account that was.
  if (superseded(generation)) {
    return session_access_token(*credentials_);
  }
  // The rotated refresh token is saved first, with the key and without the pending id, in one write:
  // nothing may use the new tokens before they are safe.
  ORV_TRY(vault_change_record(*vault, [&](StoredCredentials& record) -> Status {
    record.refresh_token = std::string(trim_unicode_whitespace(*refresh_token));
    record.model_api_key = std::string(trim_unicode_whitespace(*model_api_key));
    record.refresh_request_id = std::nullopt;
    return ok();
  }));
  // Loaded afresh so that only base_url changes and the name, device id and other settings are
  // written back as they stand.
  auto settings = ORV_TRY(load_provider_settings(app_));
  settings.base_url = std::move(base_url);
  ORV_TRY(save_provider_settings(app_, settings));
  ORV_TRY(set_session_model_api_key(*credentials_, *model_api_key));
  // The access token comes after vault, settings and key: if one of those fails, the session still
  // has its old token, and whoever sees the new one finds the rest stored.
  ORV_TRY(set_session_access_token(*credentials_, *access_token));
  ORV_TRY(set_request_id(*credentials_, std::nullopt));
  // The session keeps the token trimmed; answer what callers will find there.
  return std::string(trim_unicode_whitespace(*access_token));
}

// Splits refusals in two: a 401, a 403 or a rejected refresh token ends the login, dropping the
// access and refresh tokens but not the model key. Other refusals keep the tokens and the pending
// id, so a later call can repeat the renewal.
Result<std::string> AccountSession::judge_refusal(std::uint64_t generation, ApiJson const& answer) {
  if (answer.status == 401 || answer.status == 403 || is_refresh_token_rejected(answer.value)) {
    std::lock_guard change(change_mutex_);
    if (superseded(generation)) {
      return session_access_token(*credentials_);
    }
    (void)clear_session_access_token(*credentials_);
    if (auto vault = managed_vault(app_)) {
      (void)vault_change_record(**vault, [](StoredCredentials& record) -> Status {
        record.refresh_token = std::nullopt;
        record.refresh_request_id = std::nullopt;
        return ok();
      });
    }
    ORV_TRY(set_request_id(*credentials_, std::nullopt));
    return fail(std::string(kLoginExpiredText));
  }
  // Tested before the message, so a 429 that brings a text of its own still answers
  // kRefreshThrottledText.
  if (answer.status == 429 || json_text_field(answer.value, {"code", "errorCode", "error_code"}) == "rate_limited") {
    return fail(std::string(kRefreshThrottledText));
  }
  if (auto message = json_text_field(answer.value, {"message", "error"})) {
    return fail(std::move(*message));
  }
  return fail(std::string(kRefreshUnavailableText));
}

// Checks the login, then writes settings, vault and session in that order, undoing the earlier
// steps when a later one fails. The checks come before generation_ is raised, so a login they
// refuse does not disturb a renewal in flight.
Result<ProviderStatus> AccountSession::store_login(LoginRecord const& login) {
  auto const& tokens = login.tokens;
  auto base_url = ORV_TRY(validate_model_gateway_url(tokens.model_base_url));
  std::string const model_api_key(trim_unicode_whitespace(tokens.model_api_key));
  if (model_api_key.empty() || looks_like_site_token(model_api_key)) {
    return fail(std::string(kLoginInvalidModelKeyText));
  }
  std::string const access_token(trim_unicode_whitespace(tokens.access_token));
  std::string const refresh_token(trim_unicode_whitespace(tokens.refresh_token));
  auto const device = trim_unicode_whitespace(login.device_id);
  if (access_token.empty() || refresh_token.empty() || device.empty()) {
    return fail(std::string(kLoginIncompleteText));
  }
  auto vault = ORV_TRY(managed_vault(app_));

  std::lock_guard change(change_mutex_);
  // From here on the account changes: a renewal of the previous login must not store over it.
  {
    std::lock_guard lock(flight_mutex_);
    ++generation_;
  }

  auto const previous = load_provider_settings(app_);
  ProviderSettings settings;
  settings.base_url = std::move(base_url);
  settings.username = login.display_name;
  settings.device_id = std::string(device);
  // Without details the previous points, expiry and avatar are kept only for the same display
  // name: u1 logging in again keeps them, u2 after u1 does not inherit them.
  if (login.details) {
    settings.points = login.details->points;
    settings.expires_at = login.details->expires_at;
    settings.avatar_url = login.details->avatar_url;
  } else if (previous && previous->username == login.display_name) {
    settings.points = previous->points;
    settings.expires_at = previous->expires_at;
    settings.avatar_url = previous->avatar_url;
  }

  // Both snapshots, of the file and of the vault record, must be taken before the first write; the
  // rollbacks below depend on them.
  auto before = ORV_TRY(read_settings_before(app_));
  ORV_TRY(create_directories_with_mode(before.path.parent_path(), 0755));
  auto vault_before = ORV_TRY(vault_read_record(*vault));
  // Step 1: the settings file. A failure can come after the new file is in place (the folder's flush).
  if (auto saved = save_provider_settings(app_, settings); !saved) {
    restore_settings_file(before);
    return fail(saved.error());
  }
  // Step 2: the vault, in one write: key, refresh token, no pending renewal, the remembered login.
  auto vault_changed = vault_change_record(*vault, [&](StoredCredentials& record) -> Status {
    record.model_api_key = model_api_key;
    record.refresh_token = refresh_token;
    record.refresh_request_id = std::nullopt;
    // An error returned in here fails the vault change and with it the whole login. Unchanged
    // leaves the remembered name and password alone; RememberName stores the name but drops an old
    // password.
    switch (login.memory) {
      case LoginMemory::Unchanged: break;
      case LoginMemory::RememberPassword: {
        auto const name = trim_unicode_whitespace(login.login_name);
        if (name.empty()) {
          return fail(std::string(kVaultEmptyCredentialText));
        }
        // Unlike the name, the password is not trimmed: a single space is accepted and stored as
        // given.
        if (login.password.empty()) {
          return fail(std::string(kVaultEmptyPasswordText));
        }
        record.login_username = std::string(name);
        record.login_password = login.password;
        break;
      }
      case LoginMemory::ForgetPassword:
        record.login_username = std::nullopt;
        record.login_password = std::nullopt;
        break;
      case LoginMemory::RememberName: {
        auto const name = trim_unicode_whitespace(login.login_name);
        if (name.empty()) {
          return fail(std::string(kVaultEmptyCredentialText));
        }
        record.login_username = std::string(name);
        record.login_password = std::nullopt;
        break;
      }
    }
    return ok();
  });
  if (!vault_changed) {
    (void)vault_write_record(*vault, vault_before);
    restore_settings_file(before);
    return fail(vault_changed.error());
  }
  // Step 3: the session.
  auto session_key_before = credentials_->model_api_key.lock();
  auto session_token_before = credentials_->access_token.lock();
  auto request_id = credentials_->refresh_request_id.lock();
  // Despite their names these are held locks, not old values. All three are taken before anything
  // is assigned, so the session changes whole or not at all.
  if (!session_key_before || !session_token_before || !request_id) {
    (void)vault_write_record(*vault, vault_before);
    restore_settings_file(before);
    return fail(std::string(!session_key_before     ? kModelKeyUnavailableText
                            : !session_token_before ? kAccessTokenUnavailableText
                                                    : kRefreshStateUnavailableText));
  }
  **session_key_before = model_api_key;
  **session_token_before = access_token;
  request_id->operator*().reset();

  ProviderStatus status;
  status.base_url = settings.base_url;
  status.configured = true;
  status.billing_authenticated = true;
  status.username = settings.username;
  status.points = settings.points;
  status.expires_at = settings.expires_at;
  status.avatar_url = settings.avatar_url;
  return status;
}

Status AccountSession::clear_login() {
  std::lock_guard change(change_mutex_);
  // A renewal in flight is not waited for: its answer is dropped when it returns.
  {
    std::lock_guard lock(flight_mutex_);
    ++generation_;
  }
  // The steps below go on after a vault failure, which is kept in `pending`, so an unreachable
  // vault does not leave the tokens in the session.
  Status pending = ok();
  if (auto vault = managed_vault(app_)) {
    // login_username and login_password are not touched, so a remembered login survives.
    auto cleared = vault_change_record(**vault, [](StoredCredentials& record) -> Status {
      record.model_api_key = std::nullopt;
      record.refresh_token = std::nullopt;
      record.refresh_request_id = std::nullopt;
      return ok();
    });
    if (!cleared) {
      pending = fail(cleared.error());
    }
  } else {
    pending = fail(vault.error());
  }
  keep_first_failure(pending, clear_session_model_api_key(*credentials_));
  keep_first_failure(pending, clear_session_access_token(*credentials_));
  keep_first_failure(pending, set_request_id(*credentials_, std::nullopt));
  auto settings = ORV_TRY(provider_settings_path(app_));
  keep_first_failure(pending, remove_file_if_present(settings));
  return pending;
}

void manage_account_session(AppHandle& app) {
  auto credentials = app.state().try_get<SessionCredentials>();
  if (!credentials) {
    return;
  }
  auto session = std::make_shared<AccountSession>(app, std::move(credentials));
  // One object under two types: managed_account_session finds it as AccountSession, the access
  // token functions as TokenSource.
  app.state().manage(session);
  app.state().manage(std::static_pointer_cast<TokenSource>(session));
}

Result<std::shared_ptr<AccountSession>> managed_account_session(AppHandle& app) {
  auto session = app.state().try_get<AccountSession>();
  if (!session) {
    return fail(std::string(kRefreshStateUnavailableText));
  }
  return session;
}

}  // namespace orv
