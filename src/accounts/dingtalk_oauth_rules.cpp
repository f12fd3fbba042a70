/*
 * Turns the raw arguments, headers and addresses of a DingTalk login into yes/no answers, cleaned
 * values or a failure text, without sending a request or touching a window. dingtalk_hosts gathers
 * the host names, and callers hand that struct to the checks that compare hosts. The start runs
 * the argument checks, takes the state cookie from the reply, compares it with the authorize
 * address and may then rewrite that address. The window's handlers ask the trust, callback and
 * ticket questions as pages navigate. Nothing is kept between calls.
 */
#include "accounts/dingtalk_oauth_rules.h"

#include <algorithm>
#include <array>

#include "account_service/service_address.h"
#include "build_settings.h"
#include "support/form_urlencoded.h"
#include "support/text.h"
#include "support/url.h"

namespace orv {
namespace {

bool is_cookie_line_byte(unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte <= 0x7E); }

// RFC 6265's WSP: space and horizontal tab.
std::string_view trim_cookie_whitespace(std::string_view text) {
  auto const first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  // A non-blank character was found above, so this search cannot miss and the length is at least
  // 1.
  auto const last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

FormPairs query_pairs(Url const& url) { return form_urlencoded_parse(url.query().value_or("")); }

std::optional<std::string> first_pair_value(FormPairs const& pairs, std::string_view key) {
  auto it = std::ranges::find_if(pairs, [&](auto const& pair) { return pair.first == key; });
  if (it == pairs.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

DingTalkHosts dingtalk_hosts() {
  DingTalkHosts hosts;
  hosts.account_base_url = account_service_base_url();
  // If the base address does not parse, account_host stays empty and the loopback flag false; the
  // host checks below therefore reject an empty host before comparing, or it would match that
  // empty entry.
  if (auto parsed = Url::parse(hosts.account_base_url)) {
    hosts.account_host = parsed->host();
    hosts.account_service_on_loopback_http = parsed->scheme() == "http" && is_loopback_host(parsed->host());
  }
  hosts.auth_host = build_settings::kAuthHost;
  hosts.router_host = build_settings::kRouterHost;
  hosts.login_host = build_settings::kDingTalkLoginHost;
  hosts.dingtalk_domain = build_settings::kDingTalkDomain;
  hosts.product_web_host = build_settings::kProductWebHost;
  hosts.brand_web_host = build_settings::kAccountBrandWebHost;
  return hosts;
}

Result<std::string> check_dingtalk_oauth_mode(std::string_view text) {
  std::string mode = unicode_lowercase(trim_unicode_whitespace(text));
  if (mode == "login" || mode == "bind") {
    return mode;
  }
  return fail(std::string(kDingTalkModeText));
}

Result<std::optional<std::string>> check_frontend_base(std::optional<std::string_view> text,
                                                       DingTalkHosts const& hosts) {
  if (!text) {
    return std::optional<std::string>();
  }
  auto const trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) {
    return std::optional<std::string>();
  }
  auto url = Url::parse(trimmed);
  if (!url) {
    return fail(std::string(kFrontendBaseNotUrlText));
  }
  std::string const host = ascii_lowercase(url->host());
  std::array<std::string_view, 8> const allowed = {"localhost",           "127.0.0.1",          kLocalInterfaceHost,
                                                   hosts.product_web_host, hosts.brand_web_host, hosts.account_host,
                                                   hosts.router_host,      hosts.auth_host};
  bool const trusted =
      url->scheme() == "https" && !host.empty() && std::ranges::find(allowed, std::string_view(host)) != allowed.end();
  if (!trusted) {
    return fail(std::string(kFrontendBaseUntrustedText));
  }
  return std::optional<std::string>(std::string(trimmed));
}

std::optional<SetCookie> parse_set_cookie(std::string_view header_value) {
  // Without a ';' find gives npos and substr takes the whole header. "a = b=c; Path=/" is cut to
  // "a = b=c" and split at the first '=', giving the name "a" and the value "b=c".
  std::string_view const pair = header_value.substr(0, header_value.find(';'));
  auto const equals = pair.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view const name = trim_cookie_whitespace(pair.substr(0, equals));
  if (name.empty()) {
    return std::nullopt;
  }
  return SetCookie{std::string(name), std::string(trim_cookie_whitespace(pair.substr(equals + 1)))};
}

std::optional<std::string> find_dingtalk_state_cookie(HttpHeaders const& headers) {
  for (auto const& [name, value] : headers) {
    if (!equals_ignore_ascii_case(name, "set-cookie")) {
      continue;
    }
    // One byte outside the range drops this header only; the search goes on with the next one.
    if (!std::ranges::all_of(value, [](char c) { return is_cookie_line_byte(static_cast<unsigned char>(c)); })) {
      continue;
    }
    auto cookie = parse_set_cookie(value);
    if (cookie && cookie->name == kDingTalkStateCookieName) {
      // The first match ends the search even when its value is empty; check_dingtalk_authorize_url
      // refuses an empty state later.
      return std::move(cookie->value);
    }
  }
  return std::nullopt;
}

Status check_dingtalk_authorize_url(std::string_view address, std::string_view state) {
  auto url = Url::parse(address);
  if (!url) {
    return fail(std::string(kAuthorizeUrlInvalidText));
  }
  auto const value = first_pair_value(query_pairs(*url), "state");
  // The emptiness test matters when both sides are blank: an empty cookie value and "state=" would
  // otherwise count as equal.
  if (!value || value->empty() || *value != state) {
    return fail(std::string(kStateMismatchText));
  }
  return ok();
}

Result<RedirectCorrection> correct_dingtalk_redirect_uri(std::string_view address, DingTalkHosts const& hosts) {
  auto url = Url::parse(address);
  if (!url) {
    return fail(std::string(kAuthorizeUrlInvalidText));
  }
  FormPairs pairs = query_pairs(*url);
  auto const redirect = first_pair_value(pairs, "redirect_uri");
  // A missing redirect_uri is turned into a failed parse, so that absent, unparsable and foreign
  // targets share the unchanged branch below.
  auto const target = redirect ? Url::parse(*redirect) : Result<Url>(fail("no redirect_uri"));
  if (!target || target->host().empty() || target->host() != hosts.auth_host) {
    return RedirectCorrection{std::string(address), false};
  }
  std::string const callback = hosts.account_base_url + std::string(kDingTalkCallbackPath);
  // Duplicates are replaced too, so a reader that takes the last redirect_uri cannot see the old
  // target. The other pairs, state included, keep their order and decoded values.
  for (auto& [key, value] : pairs) {
    if (key == "redirect_uri") {
      value = callback;
    }
  }
  // The serialisation ends "?query" then "#fragment": cut both off and put the new query in place.
  std::string const& href = url->href();
  std::size_t tail = url->query()->size() + 1;
  if (url->fragment()) {
    tail += url->fragment()->size() + 1;
  }
  std::string rewritten = href.substr(0, href.size() - tail) + "?" + form_urlencoded_serialize(pairs);
  if (url->fragment()) {
    rewritten += "#" + *url->fragment();
  }
  return RedirectCorrection{std::move(rewritten), true};
}

bool is_trusted_oauth_host(std::string_view address, DingTalkHosts const& hosts) {
  auto url = Url::parse(address);
  if (!url) {
    return false;
  }
  // Answered before the scheme and host tests, which would refuse about:blank, the address the
  // login window is created on.
  if (url->scheme() == "about") {
    return true;
  }
  std::string const& host = url->host();
  // In this case the origin comparison is the whole answer, so another port on the same loopback
  // host is refused.
  if (url->scheme() == "http" && hosts.account_service_on_loopback_http) {
    auto const account = Url::parse(hosts.account_base_url);
    return account && url->origin() == account->origin();
  }
  if (url->scheme() != "https" || host.empty()) {
    return false;
  }
  if (host == hosts.account_host || host == hosts.auth_host || host == hosts.router_host || host == hosts.login_host) {
    return true;
  }
  // The leading dot keeps lookalikes out: with the domain "example.com", "a.example.com" passes
  // while "example.com" and "badexample.com" do not. An empty domain would leave the suffix ".",
  // hence the separate test.
  std::string const suffix = "." + hosts.dingtalk_domain;
  return !hosts.dingtalk_domain.empty() && host.size() > suffix.size() && host.ends_with(suffix);
}

bool is_dingtalk_callback_url(std::string_view address, DingTalkHosts const& hosts) {
  auto url = Url::parse(address);
  if (!url || url->host().empty()) {
    return false;
  }
  std::string const& host = url->host();
  bool const maker_host = host == hosts.auth_host || host == hosts.router_host || host == hosts.account_host;
  return maker_host && url->path() == kDingTalkSuccessPath;
}

std::optional<std::string> read_dingtalk_callback_ticket(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) {
    return std::nullopt;
  }
  auto const value = first_pair_value(query_pairs(*url), "ticket");
  if (!value) {
    return std::nullopt;
  }
  // A ticket of blanks counts as missing, which the navigation handler reports as an error instead
  // of delivering it.
  auto const ticket = trim_unicode_whitespace(*value);
  if (ticket.empty()) {
    return std::nullopt;
  }
  return std::string(ticket);
}

std::string dingtalk_log_location(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) {
    return {};
  }
  return url->host() + url->path();
}

}  // namespace orv
