#include "accounts/provider_logout.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/authorized_request.h"
#include "accounts/commands.gen.h"
#include "accounts/credential_repair.h"
#include "accounts/local_vault.h"
#include "accounts/provider_settings.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "command/command_call.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

constexpr std::string_view kLogoutPath = "/api/auth/logout";
constexpr std::string_view kLogoutAllPath = "/api/auth/logout-all";

struct RevokeAnswer {
  bool confirmed = false;
  bool token_refused = false;
};

RevokeAnswer judge_revoke_answer(HttpResult<HttpResponse> const& sent) {
  if (!sent) {
    return {};
  }
  auto const status = static_cast<std::uint16_t>(sent->status);
  // An empty body (204) confirms as well as an envelope does; any other body must be JSON.
  Json value;
  if (!sent->body.empty()) {
    auto parsed = parse_json(sent->body);
    if (!parsed) {
      return {.confirmed = false, .token_refused = status == 401};
    }
    value = std::move(*parsed);
  }
  if (is_access_token_rejected(status, value)) {
    return {.confirmed = false, .token_refused = true};
  }
  return {.confirmed = check_api_envelope(status, std::move(value), "退出登录").has_value()};
}

HttpRequest build_revoke_request(bool all, std::string_view access_token, std::string const& device_id,
                                 std::string const& refresh_token) {
  if (all) {
    return build_url_post_request(access_token, kLogoutAllPath);
  }
  Json body = Json::object();
  body["deviceId"] = device_id;
  body["refreshToken"] = refresh_token;
  return build_url_post_request(access_token, kLogoutPath, body);
}

// The job's body: the revoke's outcome matters to the caller only for `all`.
Status logout(AppHandle& app, bool all) {
  bool const confirmed = revoke_login_session(app, all);
  auto cleared = clear_login_session(app);
  if (!cleared) {
    return cleared;
  }
  if (all && !confirmed) {
    return fail(std::string(kLogoutAllNotConfirmedText));
  }
  return ok();
}

Status logout_job(AppHandle& app, bool all, std::string_view job_failed_text) {
  // The outer failure is the job's own (it ended abnormally); the inner one is the logout's answer.
  auto outcome = run_blocking<Status>([&app, all]() -> Result<Status> { return Result<Status>(std::in_place, logout(app, all)); });
  if (!outcome) {
    return fail(fmt::format(fmt::runtime(job_failed_text), outcome.error()));
  }
  return std::move(*outcome);
}

}  // namespace

bool revoke_login_session(AppHandle& app, bool all) {
  auto settings = load_provider_settings(app);
  // A blank device id counts as none, as everywhere a login value is read.
  if (!settings || !settings->device_id || trim_unicode_whitespace(*settings->device_id).empty()) {
    return false;
  }
  auto access_token = current_access_token(app);
  if (!access_token) {
    access_token = refresh_session_credentials(app, std::nullopt);
    if (!access_token) {
      return false;
    }
  }
  auto vault = managed_vault(app);
  if (!vault) {
    return false;
  }
  auto refresh_token = vault_refresh_token(**vault);
  if (!refresh_token) {
    return false;
  }
  auto client = get_account_http_client();
  if (!client) {
    return false;
  }
  auto answer = judge_revoke_answer(client->send(build_revoke_request(all, *access_token, *settings->device_id, *refresh_token)));
  // Signing the other devices out is what a user who lost one relies on: a token that expired meanwhile is
  // renewed once, as every other call to the service does.
  if (all && answer.token_refused) {
    auto renewed = refresh_session_credentials(app, *access_token);
    if (!renewed) {
      return false;
    }
    answer = judge_revoke_answer(client->send(build_revoke_request(all, *renewed, *settings->device_id, *refresh_token)));
  }
  return answer.confirmed;
}

Status provider_logout(AppHandle& app) { return logout_job(app, false, kLogoutJobFailedText); }

Status provider_logout_all(AppHandle& app) { return logout_job(app, true, kLogoutAllJobFailedText); }

Result<OrderedJson> provider_logout_command(CommandCall& call, ProviderLogoutArgs&) {
  return unit_reply(provider_logout(call.app()));
}

Result<OrderedJson> provider_logout_all_command(CommandCall& call, ProviderLogoutAllArgs&) {
  return unit_reply(provider_logout_all(call.app()));
}

Result<OrderedJson> provider_clear_session_command(CommandCall& call, ProviderClearSessionArgs&) {
  return unit_reply(clear_login_session(call.app()));
}

Result<OrderedJson> provider_clear_model_session_command(CommandCall& call, ProviderClearModelSessionArgs&) {
  return unit_reply(clear_model_session(call.app()));
}

Result<OrderedJson> provider_reset_damaged_credentials_command(CommandCall& call, ProviderResetDamagedCredentialsArgs& args) {
  return unit_reply(reset_damaged_credentials(call.app(), args.confirmed));
}

}  // namespace orv
