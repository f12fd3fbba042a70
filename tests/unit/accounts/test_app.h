#pragma once

#include <filesystem>
#include <memory>

#include "accounts/local_vault.h"
#include "accounts/session_credentials.h"
#include "host/app_handle.h"

namespace orv::testing {

// A headless application with the two account states registered as the program registers them.
class AccountsTestApp final : public AppHandle {
 public:
  explicit AccountsTestApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
    session_ = std::make_shared<SessionCredentials>();
    vault_ = std::make_shared<LocalCredentialVault>(data_dir_ / kVaultFolderName);
    registry_.manage(session_);
    registry_.manage(vault_);
  }

  SessionCredentials& session() { return *session_; }
  LocalCredentialVault& vault() { return *vault_; }
  std::filesystem::path vault_dir() const { return vault_->dir(); }

  StateRegistry& state() override { return registry_; }
  void emit(std::string_view, Json const&) override {}
  void run_on_main_thread(std::function<void()> work) override { work(); }
  bool has_window(std::string_view) const override { return false; }
  Status create_window(WindowOptions const&) override { return ok(); }
  bool focus_window(std::string_view) override { return false; }
  void close_window(std::string_view) override {}
  void set_dark_theme(bool) override {}
  std::filesystem::path app_data_dir() const override { return data_dir_; }
  std::filesystem::path app_log_dir() const override { return data_dir_ / "logs"; }
  std::filesystem::path resource_dir() const override { return data_dir_ / "resources"; }
  void exit(int) override {}
  void restart() override {}

 private:
  std::filesystem::path data_dir_;
  StateRegistry registry_;
  std::shared_ptr<SessionCredentials> session_;
  std::shared_ptr<LocalCredentialVault> vault_;
};

}  // namespace orv::testing
