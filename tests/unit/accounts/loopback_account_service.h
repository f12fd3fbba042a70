#pragma once

#include <optional>
#include <string>

#include "account_service/service_address.h"
#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "command/http_clients.h"
#include "support/files.h"
#include "support/json.h"
#include "tests/support/scripted_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/accounts/test_app.h"

namespace orv::testing {

// An account service played by a scripted loopback server, and an application whose data folder is fresh.
// The shared account client is rebuilt for each test (without any proxy of the environment) and the account
// service address points at the server.
struct LoopbackAccountService {
  LoopbackAccountService() {
    set_http_client_builder_for_testing([](HttpClientOptions options) {
      options.proxy = {};
      return HttpClient::build(std::move(options));
    });
    set_account_service_base_url_for_testing(server.url());
  }
  ~LoopbackAccountService() {
    set_account_service_base_url_for_testing(std::nullopt);
    set_http_client_builder_for_testing(nullptr);
  }

  // A complete login of `who`: settings with a device id, the refresh token and model key in the vault, the
  // access token in the session.
  void log_in(std::string const& who) {
    temp.write("provider-settings.json",
               to_pretty_json(Json{{"baseUrl", "https://gw-" + who + ".example/v1"}, {"username", who}, {"points", 12},
                                   {"expiresAt", "2027-01-01"}, {"deviceId", "device-1"}, {"avatarUrl", nullptr}}));
    (void)vault_save_refresh_token(app.vault(), "rt-" + who);
    (void)vault_save_model_api_key(app.vault(), "sk-" + who);
    (void)set_session_model_api_key(app.session(), "sk-" + who);
    (void)set_session_access_token(app.session(), "at-" + who);
  }

  std::optional<std::string> session_token() { return *app.session().access_token.lock_ignoring_poison(); }
  std::optional<std::string> vault_refresh() {
    auto token = vault_refresh_token(app.vault());
    return token ? std::optional(*token) : std::nullopt;
  }
  std::optional<std::string> request_id() { return *app.session().refresh_request_id.lock_ignoring_poison(); }

  ScriptedHttpServer server;
  TempDir temp;
  AccountsTestApp app{temp.path()};
};

// Everything a login leaves behind: the settings file's bytes, the vault's record and the session's values.
struct LoginSnapshot {
  std::optional<std::string> settings;
  std::optional<StoredCredentials> vault;
  std::optional<std::string> session_key;
  std::optional<std::string> session_token;

  static LoginSnapshot of(LoopbackAccountService& service) {
    LoginSnapshot snapshot;
    if (auto text = read_file_text(service.temp.path() / "provider-settings.json")) snapshot.settings = *text;
    if (auto record = vault_read_record(service.app.vault())) snapshot.vault = *record;
    snapshot.session_key = *service.app.session().model_api_key.lock_ignoring_poison();
    snapshot.session_token = *service.app.session().access_token.lock_ignoring_poison();
    return snapshot;
  }
  friend bool operator==(LoginSnapshot const&, LoginSnapshot const&) = default;
};

// The answer of a successful login or renewal for `who`, its credentials nested under `data`.
inline Json login_answer(std::string const& who, std::string const& gateway = "https://gw.example/v1/") {
  return Json{{"success", true},
              {"data",
               {{"accessToken", "at-" + who},
                {"refreshToken", "rt-" + who},
                {"apiKey", "sk-" + who},
                {"modelBaseUrl", gateway},
                {"displayName", who}}}};
}

}  // namespace orv::testing
