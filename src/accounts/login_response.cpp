#include "accounts/login_response.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "account_service/api_response.h"
#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "host/app_handle.h"
#include "support/files.h"
#include "support/text.h"

namespace orv {
namespace {

constexpr auto kRefreshTokenRejectionCodes = std::to_array<std::string_view>(
    {"user_disabled", "device_mismatch", "invalid_refresh_token", "refresh_token_expired", "refresh_token_revoked"});

// What `provider-settings.json` held before the login wrote it: its bytes, or nothing when there was no file.
struct SettingsFileBefore {
  std::filesystem::path path;
  bool existed = false;
  std::optional<std::string> bytes;
};

void restore_settings_file(SettingsFileBefore const& before) {
  if (before.bytes) {
    (void)write_file_atomic(before.path, *before.bytes);
  } else if (!before.existed) {
    std::error_code ignored;
    std::filesystem::remove(before.path, ignored);
  }
}

Status store_login_credentials(AppHandle& app, std::string_view model_api_key, std::string_view refresh_token,
                               std::string_view access_token) {
  if (auto stored = store_model_api_key(app, model_api_key); !stored) {
    return stored;
  }
  if (auto stored = save_refresh_token(app, refresh_token); !stored) {
    return stored;
  }
  return set_access_token(app, access_token);
}

}  // namespace

Result<std::string> login_access_token(Json const& answer) {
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
  if (looks_like_site_token(*key)) {
    return fail(std::string(kLoginSiteTokenAsModelKeyText));
  }
  return std::move(*key);
}

bool is_refresh_token_rejected(Json const& answer) {
  auto const code = json_text_field(answer, {"code", "errorCode", "error_code"});
  return code && std::ranges::find(kRefreshTokenRejectionCodes, *code) != kRefreshTokenRejectionCodes.end();
}

bool looks_like_site_token(std::string_view text) { return looks_like_website_login_token(text); }

Result<ProviderStatus> apply_login_response(AppHandle& app, LoginTokens const& tokens, std::string device_id,
                                            std::string display_name) {
  auto base_url = validate_model_gateway_url(tokens.model_base_url);
  if (!base_url) {
    return fail(base_url.error());
  }
  auto const model_api_key = trim_unicode_whitespace(tokens.model_api_key);
  if (model_api_key.empty() || looks_like_site_token(model_api_key)) {
    return fail(std::string(kLoginInvalidModelKeyText));
  }
  auto const access_token = trim_unicode_whitespace(tokens.access_token);
  auto const refresh_token = trim_unicode_whitespace(tokens.refresh_token);
  auto const device = trim_unicode_whitespace(device_id);
  if (access_token.empty() || refresh_token.empty() || device.empty()) {
    return fail(std::string(kLoginIncompleteText));
  }

  // From here on the account changes: a renewal of the previous login must not interleave with it.
  auto const refresh_lock = hold_refresh_lock(app);

  auto const previous = load_provider_settings(app);
  ProviderSettings settings;
  settings.base_url = std::move(*base_url);
  settings.username = display_name;
  settings.device_id = std::string(device);
  if (previous && previous->username == display_name) {
    settings.points = previous->points;
    settings.expires_at = previous->expires_at;
    settings.avatar_url = previous->avatar_url;
  }

  auto path = provider_settings_path(app);
  if (!path) {
    return fail(path.error());
  }
  std::error_code ignored;
  SettingsFileBefore before;
  before.path = *path;
  before.existed = std::filesystem::exists(*path, ignored);
  if (auto bytes = read_file_text(*path)) {
    before.bytes = std::move(*bytes);
  }
  if (auto created = create_directories_with_mode(path->parent_path(), 0755); !created) {
    return fail(created.error());
  }
  if (auto saved = save_provider_settings(app, settings); !saved) {
    return fail(saved.error());
  }
  if (auto stored = store_login_credentials(app, model_api_key, refresh_token, access_token); !stored) {
    restore_settings_file(before);
    return fail(stored.error());
  }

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

}  // namespace orv
