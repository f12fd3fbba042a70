#pragma once

#include <filesystem>
#include <memory>

#include "accounts/account_session.h"
#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "host/headless_app.h"

namespace orv::testing {

// A headless application whose data folder is `data_dir`, with the two account states registered as the
// program registers them. Passes as the AppHandle the account functions take.
class AccountsTestApp {
 public:
  explicit AccountsTestApp(std::filesystem::path data_dir)
      : app_(HeadlessApp::Paths{.app_data_dir = data_dir, .app_log_dir = data_dir / "logs", .resource_dir = data_dir / "resources"}) {
    app_.state().manage(std::make_shared<SessionCredentials>());
    manage_credential_vault(app_);
    manage_account_session(app_);
  }

  operator AppHandle&() { return app_; }
  HeadlessApp& handle() { return app_; }
  SessionCredentials& session() { return *app_.state().try_get<SessionCredentials>(); }
  AccountSession& account() { return *app_.state().try_get<AccountSession>(); }
  LocalCredentialVault& vault() { return *app_.state().try_get<LocalCredentialVault>(); }
  std::filesystem::path vault_dir() { return vault().dir(); }

 private:
  HeadlessApp app_;
};

}  // namespace orv::testing
