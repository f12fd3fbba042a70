#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/result.h"

namespace orv {

// The pure decisions of the DingTalk login: argument rules, the state cookie, the authorize address, and
// which addresses the login window trusts. Hosts are compared as the URL parser gives them (lower case).

// The hosts that a DingTalk login deals with.
struct DingTalkHosts {
  std::string account_base_url;  // the account service origin, no trailing slash
  std::string account_host;
  std::string auth_host;  // the maker's main-domain auth host, where the service may point DingTalk's callback
  std::string router_host;
  std::string login_host;       // DingTalk's login host
  std::string dingtalk_domain;  // every subdomain of it is trusted, the bare domain is not
  std::string product_web_host;
  std::string brand_web_host;
  // The account service is the local dev services over plain http on loopback (never a shipped origin): its
  // own origin is then trusted over http too, so the login can run against the stand-ins.
  bool account_service_on_loopback_http = false;
};

// This build's hosts, with the account service address of the moment.
DingTalkHosts dingtalk_hosts();

inline constexpr std::string_view kDingTalkLogTag = "dingtalk-oauth";
inline constexpr std::string_view kDingTalkStateCookieName = "dingtalk_oauth_state";
inline constexpr std::string_view kDingTalkStartPath = "/api/auth/dingtalk/start";
inline constexpr std::string_view kDingTalkCallbackPath = "/api/auth/dingtalk/callback";
inline constexpr std::string_view kDingTalkSuccessPath = "/auth/dingtalk/success";
// The framework serves the interface under this host (app://localhost).
inline constexpr std::string_view kLocalInterfaceHost = "localhost";

inline constexpr std::string_view kDingTalkModeText = "钉钉 OAuth 模式必须为 login 或 bind";
inline constexpr std::string_view kFrontendBaseNotUrlText = "frontendBase 不是合法 URL";
inline constexpr std::string_view kFrontendBaseUntrustedText = "frontendBase 必须是受信任的 HTTPS 地址";
inline constexpr std::string_view kAuthorizeUrlInvalidText = "钉钉授权地址无效";
inline constexpr std::string_view kStateMismatchText = "钉钉 OAuth state 与 Cookie 不一致";

// Trimmed and lower-cased (full Unicode case mapping): "login" or "bind".
Result<std::string> check_dingtalk_oauth_mode(std::string_view text);

// Absent or blank gives none; otherwise the trimmed text as given, when it is an https address on one of the
// hosts a login's front end may live on (any port and path).
Result<std::optional<std::string>> check_frontend_base(std::optional<std::string_view> text,
                                                       DingTalkHosts const& hosts);

struct SetCookie {
  std::string name;
  std::string value;
};

// The name and value of one Set-Cookie header value (RFC 6265 section 5.2: no percent-decoding, attributes
// ignored); nothing when it has no '=' or an empty name.
std::optional<SetCookie> parse_set_cookie(std::string_view header_value);

// The value of the first "dingtalk_oauth_state" cookie among the Set-Cookie headers, in the order received.
// A header value holding any byte other than a tab or visible ASCII is skipped.
std::optional<std::string> find_dingtalk_state_cookie(HttpHeaders const& headers);

// The first "state" query pair of the address must be non-empty and equal to `state`, byte for byte.
Status check_dingtalk_authorize_url(std::string_view address, std::string_view state);

struct RedirectCorrection {
  std::string address;
  bool rewritten = false;
};

// When the first "redirect_uri" of the address points at the auth host, every "redirect_uri" is moved to
// the account service's callback and the query is encoded again; otherwise the address comes back unchanged,
// byte for byte.
Result<RedirectCorrection> correct_dingtalk_redirect_uri(std::string_view address, DingTalkHosts const& hosts);

// "about:" anything, or https on one of the trusted hosts (DingTalk's subdomains included).
bool is_trusted_oauth_host(std::string_view address, DingTalkHosts const& hosts);

// The account service's success page: the path "/auth/dingtalk/success" on the auth host, the router host or
// the account service host, whatever the scheme and port.
bool is_dingtalk_callback_url(std::string_view address, DingTalkHosts const& hosts);

// The first "ticket" pair of the address, form-decoded and trimmed; nothing when absent or blank.
std::optional<std::string> read_dingtalk_callback_ticket(std::string_view address);

// Host and path only (never the query), for log lines; empty when the address does not parse.
std::string dingtalk_log_location(std::string_view address);

}  // namespace orv
