#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/provider_settings.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// The end of a DingTalk login: the ticket from the login window is traded at the account service for the
// account's credentials, the profile is read and the login is stored like any other.

// The argument `input` of dingtalk_oauth_ticket_exchange.
struct DingTalkExchangeInput {
  std::string ticket;
  std::string device_uuid;
  bool remember_password = false;  // remember the user name as the login name
};

// What the exchange yields; never leaves memory.
struct DingTalkTicketLogin {
  std::string access_token;
  std::string refresh_token;
  std::string model_api_key;
  std::string model_base_url;  // normalised
  std::string provider_name;
  std::string username;
  double points = 0;
  std::optional<std::string> expires_at;
  std::optional<std::string> avatar_url;
  bool is_new_user = false;
  std::optional<std::vector<ProviderIdentity>> identities;
};

// The reply of dingtalk_oauth_ticket_exchange.
struct DingTalkExchangeResult {
  bool is_new_user = false;
  std::string provider_name;
  ProviderStatus provider;
};

inline constexpr std::string_view kTicketMissingText = "钉钉登录票据缺失，请重新扫码";
inline constexpr std::string_view kNoGatewayText = "服务端未返回模型网关地址";
inline constexpr std::string_view kApiKeyDisabledText = "该账号的 API Key 未启用，请联系管理员";

// An object with `ticket`, `deviceUuid` and optionally `rememberPassword` (others ignored), or an array of two
// or three of these values in that order. The failure is the reader's reason.
Result<DingTalkExchangeInput> dingtalk_exchange_input_from_json(Json const& value);

// POST "{exchange_base}/api/auth/dingtalk/ticket/exchange" {"ticket": ...}, then the profile from
// `profile_base`. Every text read is trimmed.
Result<DingTalkTicketLogin> exchange_dingtalk_ticket(std::string const& ticket, std::string const& exchange_base,
                                                     std::string const& profile_base);

// GET "{base}/api/auth/me" with the token; the parsed body whatever the status, null when nothing could be read.
Json fetch_account_profile(HttpClient const& client, std::string const& base, std::string const& access_token);

// The profile's `identities` (found at any depth): none when absent or not an array; elements without a
// `provider` are skipped.
std::optional<std::vector<ProviderIdentity>> read_login_identities(Json const& profile);
std::optional<ProviderIdentity> read_provider_identity(Json const& element);

// The whole exchange on the caller's thread: checks, the exchange, storing the login.
Result<DingTalkExchangeResult> complete_dingtalk_login(AppHandle& app, DingTalkExchangeInput const& input);

// The command: runs complete_dingtalk_login as a blocking job and waits for it (call it from a worker).
Result<DingTalkExchangeResult> dingtalk_oauth_ticket_exchange(AppHandle& app, DingTalkExchangeInput input);

OrderedJson to_json(DingTalkExchangeResult const& result);

}  // namespace orv
