#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orv::dev_services {

// The demo account that the dev account service knows from the start (documented in the README).
inline constexpr char kDemoUsername[] = "demo";
inline constexpr char kDemoPassword[] = "orvendale-demo";
inline constexpr char kDemoDisplayName[] = "演示用户";
// The DingTalk nickname linked to the demo account: a stand-in DingTalk login under this name signs in as it.
inline constexpr char kDemoDingTalkNickname[] = "演示钉钉用户";
// The client id that the desktop program sends in its login and refresh bodies.
inline constexpr char kDesktopClientId[] = "orvendale-desktop";

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct AccountServiceOptions {
  std::string base_url;                // this service's own origin, e.g. "http://127.0.0.1:17860"
  std::string model_gateway_base_url;  // handed out as `modelBaseUrl` in every login answer
  std::chrono::seconds access_token_lifetime{3600};
  Clock now;                           // the system clock when empty
};

// Who a valid access token belongs to, for the community service.
struct AccountProfile {
  std::string user_id;
  std::string display_name;
  std::optional<std::string> avatar_url;
};

enum class TokenState { Valid, Expired, Unknown };

// The stand-in of the maker's account service: logins (password and DingTalk), refresh with rotation and
// replay by request id, logout, profile, points, ledger, pricing, usage, check-in and the model catalogue.
// Everything lives in memory. Safe to use from the server's worker threads.
class AccountService {
 public:
  explicit AccountService(AccountServiceOptions options);
  ~AccountService();

  void register_routes(httplib::Server& server);

  // For the community service: the account behind an access token.
  std::optional<AccountProfile> profile_for_access_token(std::string_view token, TokenState* state = nullptr) const;
  // For the model gateway: whether a model API key belongs to an account whose key is switched on.
  bool accepts_model_api_key(std::string_view key) const;

  // Test hooks.
  // Every access token issued so far now counts as expired (the next authorized call answers 401).
  void expire_access_tokens();
  // What a restart of the service does to a client (all state lives in memory): every session, access and
  // refresh token is forgotten and every model API key is replaced, so old tokens get 401 and old keys are refused.
  void forget_logins();
  std::size_t refresh_request_count() const;
  // The usage records uploaded through /api/user/usage/sync for the demo account, in order.
  std::vector<Json> demo_usage_uploads() const;
  // The model API key of the demo account (what its login hands out).
  std::string demo_model_api_key() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orv::dev_services
