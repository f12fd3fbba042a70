#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account_service/api_response.h"
#include "account_service/token_source.h"
#include "accounts/login_response.h"
#include "accounts/provider_settings.h"
#include "accounts/session_credentials.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// What the vault remembers of the login name and password when a login is stored.
enum class LoginMemory { Unchanged, RememberPassword, ForgetPassword, RememberName };

// One login to store: the answer's credentials and the account's details.
struct LoginRecord {
  LoginTokens tokens;
  std::string device_id;
  std::string display_name;
  // Account details the answer gave itself (the DingTalk exchange). Without them the previous file's points,
  // expiry and avatar are kept when the name is unchanged (another account must not inherit them).
  struct Details {
    std::optional<double> points;
    std::optional<std::string> expires_at;
    std::optional<std::string> avatar_url;
  };
  std::optional<Details> details{};
  LoginMemory memory = LoginMemory::Unchanged;
  std::string login_name{};  // the name remembered (RememberPassword, RememberName)
  std::string password{};    // the password remembered (RememberPassword)
};

// The login of this run: the session's credentials (model key, access token, pending renewal id, renewal
// lock) with the vault and the settings file behind them, changed only through its transactional methods.
//
// Renewal is single flight: the first caller that needs one sends it, every caller arriving meanwhile waits
// for that one and shares its outcome. The pending renewal's request id goes into the vault before the
// request is sent and is reused by every retry, after a restart too, so the service can answer a renewal it
// already performed instead of refusing a rotated refresh token. A renewal's answer is stored only when no
// login was stored or cleared since it started (the generation rule): storing and clearing never wait for
// the network. No lock is held across a network call but the renewal lock, which only the renewal takes.
class AccountSession final : public TokenSource {
 public:
  // The longest a caller waits for a renewal another caller sent: beyond the two attempts' deadlines.
  static constexpr std::chrono::seconds kRenewalWaitLimit{300};

  AccountSession(AppHandle& app, std::shared_ptr<SessionCredentials> credentials);

  Result<std::string> access_token() override;
  Result<std::string> refresh(std::optional<std::string_view> stale) override;

  // Stores a successful login as one step: `provider-settings.json`, then the vault (model key, refresh
  // token, the remembered name and password, in one write), then the session's key and access token. A step
  // that fails puts every earlier one back, in reverse order, so the previous login stays whole.
  Result<ProviderStatus> store_login(LoginRecord const& login);
  // Clears the login without waiting for a renewal in flight (whose answer is then dropped): the vault's
  // model key, refresh token and pending renewal, the session, and the settings file. Every part is tried;
  // the first failure is the answer.
  Status clear_login();
  // Whether a renewal is being sent now (or its lock was broken by a failure).
  bool renewal_in_flight();

  SessionCredentials& credentials() { return *credentials_; }

 private:
  struct Flight;

  Result<std::string> renew(std::uint64_t generation);
  Result<std::string> send_renewal(std::uint64_t generation);
  Result<std::string> store_renewal(std::uint64_t generation, Json const& answer);
  Result<std::string> judge_refusal(std::uint64_t generation, ApiJson const& answer);
  bool superseded(std::uint64_t generation);

  AppHandle& app_;
  std::shared_ptr<SessionCredentials> credentials_;

  std::mutex flight_mutex_;  // guards flight_ and generation_
  std::shared_ptr<Flight> flight_;
  std::uint64_t generation_ = 0;
  // Orders the stores of logins, renewals and clearing: held for file writes only, never across the network.
  std::mutex change_mutex_;
};

// Registers the account session (as AccountSession and as the TokenSource) over the managed
// SessionCredentials; the vault must be managed. Nothing when the credentials are not.
void manage_account_session(AppHandle& app);
// The managed session; none answers kRefreshStateUnavailableText.
Result<std::shared_ptr<AccountSession>> managed_account_session(AppHandle& app);

}  // namespace orv
