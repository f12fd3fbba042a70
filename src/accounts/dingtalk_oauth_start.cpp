/*
 * Asks the account service to begin a DingTalk login or account binding and opens the login window
 * on the address it returns. dingtalk_oauth_start checks the arguments, runs start_dingtalk_oauth
 * as a blocking job and, once that has succeeded, hands the authorize address and state to the
 * window. Within the job, the cookie, the reply's status and envelope, the address and its state
 * are checked in that order, and the first failure ends the start.
 */
#include "accounts/dingtalk_oauth_start.h"

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/service_address.h"
#include "accounts/dingtalk_oauth_rules.h"
#include "accounts/dingtalk_oauth_window.h"
#include "accounts/password_login.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "support/form_urlencoded.h"
#include "support/thread_pool.h"
#include "support/url.h"

namespace orv {
namespace {

// The session's token, else one renewal without a stale token; the renewal's failure is the answer.
Result<std::string> bind_access_token(AppHandle& app) {
  if (auto token = current_access_token(app)) {
    return std::move(*token);
  }
  return refresh_session_credentials(app, std::nullopt);
}

}  // namespace

Result<DingTalkOAuthLaunch> start_dingtalk_oauth(AppHandle& app, std::string const& mode,
                                                 std::string const& device_uuid,
                                                 std::optional<std::string> const& frontend_base) {
  std::optional<std::string> access_token;
  // The token is obtained before the request is built, so a failed renewal ends a bind without
  // contacting the start endpoint. Login mode sends no Authorization header.
  if (mode == "bind") {
    auto token = ORV_TRY(bind_access_token(app));
    access_token = std::move(token);
  }
  auto client = ORV_TRY(get_account_http_client());
  auto start_url = ORV_TRY(Url::parse(account_service_url(kDingTalkStartPath)));
  FormPairs query = {{"mode", mode}, {"deviceUuid", device_uuid}};
  if (frontend_base) {
    query.emplace_back("frontendBase", *frontend_base);
  }
  auto request = HttpRequest::get(start_url.href() + "?" + form_urlencoded_serialize(query));
  if (access_token) {
    request.header("Authorization", "Bearer " + *access_token);
  }
  auto sent = client.send(std::move(request));
  // This case must come before the general send failure below, which would otherwise report a
  // broken body as a login that could not be started.
  if (!sent && sent.error().response_head_received) {
    // The head came and the body broke: a read failure, phrased as every answer's.
    auto const status = static_cast<std::uint16_t>(sent.error().status);
    auto unread = read_api_json(status, Result<std::string>(fail(sent.error().message)), kDingTalkStartContextLabel);
    // There is no usable answer on this path, so even a successful read ends in a failure.
    return fail(unread ? std::string(kNoStateCookieText) : std::move(unread.error()));
  }
  if (!sent) {
    return fail(fmt::format("无法启动钉钉登录：{}", sent.error().message));
  }

  // The cookie decides first: an answer without it is refused whatever its status says.
  auto state = find_dingtalk_state_cookie(sent->headers);
  if (!state) {
    return fail(std::string(kNoStateCookieText));
  }
  auto answer = ORV_TRY(read_api_json(static_cast<std::uint16_t>(sent->status),
                                      Result<std::string>(std::move(sent->body)), kDingTalkStartContextLabel));
  auto value = ORV_TRY(check_api_envelope(answer.status, std::move(answer.value), kDingTalkStartContextLabel));
  auto authorize_url = json_text_field(value, {"authorizeUrl", "authorize_url"});
  if (!authorize_url) {
    return fail(std::string(kNoAuthorizeUrlText));
  }
  // Compared before the rewrite, on the address as the service gave it. The correction touches
  // only redirect_uri values, so the state checked here is the one the window later loads.
  ORV_TRY(check_dingtalk_authorize_url(*authorize_url, *state));
  auto corrected = ORV_TRY(rewrite_dingtalk_redirect_uri(*authorize_url));
  return DingTalkOAuthLaunch{std::move(corrected), std::move(*state), mode};
}

Result<std::string> rewrite_dingtalk_redirect_uri(std::string_view address) {
  // One snapshot serves both the decision and the log line.
  DingTalkHosts const hosts = dingtalk_hosts();
  auto corrected = ORV_TRY(correct_dingtalk_redirect_uri(address, hosts));
  if (corrected.rewritten) {
    log_dingtalk_oauth("callback-host-fallback",
                       fmt::format("redirect_uri rewritten to {} (DingTalk allowlist pending)", hosts.account_host));
  }
  return std::move(corrected.address);
}

Result<DingTalkOAuthStart> dingtalk_oauth_start(AppHandle& app, std::string_view mode, std::string_view device_uuid,
                                                std::optional<std::string> const& frontend_base) {
  // All three checks run before the job is posted, so a bad argument costs no request and no token
  // renewal.
  auto normalized = ORV_TRY(check_dingtalk_oauth_mode(mode));
  auto device = ORV_TRY(check_device_uuid(device_uuid));
  auto front_end = ORV_TRY(check_frontend_base(
      frontend_base ? std::optional<std::string_view>(*frontend_base) : std::nullopt, dingtalk_hosts()));
  // The outer failure is the job's own (it ended abnormally); the inner one is the start's answer.
  auto outcome = run_blocking<Result<DingTalkOAuthLaunch>>(
      [&app, mode = normalized, device, front_end]() -> Result<Result<DingTalkOAuthLaunch>> {
        // in_place stores the start's Result as the job's value. A refused start therefore arrives
        // as a finished job holding a failure, and only a job that broke off gets the prefix
        // below.
        return Result<Result<DingTalkOAuthLaunch>>(std::in_place, start_dingtalk_oauth(app, mode, device, front_end));
      });
  if (!outcome) {
    return fail(std::string(kDingTalkJobFailedPrefix) + outcome.error());
  }
  if (!*outcome) {
    return fail(outcome->error());
  }
  DingTalkOAuthLaunch const& launch = **outcome;
  // Runs on the calling thread after the job is done. The state goes to the window but is left out
  // of the reply.
  ORV_TRY(open_dingtalk_oauth_window(app, launch.authorize_url, launch.state));
  return DingTalkOAuthStart{launch.authorize_url, launch.mode};
}

OrderedJson to_json(DingTalkOAuthStart const& start) {
  return OrderedJson{{"authorizeUrl", start.authorize_url}, {"mode", start.mode}};
}

}  // namespace orv
