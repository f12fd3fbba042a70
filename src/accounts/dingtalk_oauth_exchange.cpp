/*
 * Turns a DingTalk login ticket into a stored login and the record the command answers with. The
 * JSON input is decoded first; the exchange then goes through run_blocking, where the input is
 * checked, the ticket sent, the answer validated and the account profile fetched, and only then is
 * the login handed to AccountSession. A failure before that last step leaves the stored login as
 * it was, while a failed profile fetch is tolerated. The functions here keep no state between
 * calls.
 */
#include "accounts/dingtalk_oauth_exchange.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/service_address.h"
#include "accounts/account_session.h"
#include "accounts/dingtalk_oauth_start.h"
#include "accounts/local_vault.h"
#include "accounts/login_response.h"
#include "accounts/password_login.h"
#include "accounts/session_credentials.h"
#include "command/command_args.h"
#include "host/app_handle.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

constexpr std::string_view kExchangeContextLabel = "钉钉登录票据兑换";
constexpr std::string_view kProfileContextLabel = "PRILVO 用户信息";
constexpr std::string_view kInputTypeName = "struct DingTalkExchangeInput";
constexpr std::string_view kDefaultProviderName = "dingtalk";

std::string invalid_type(Json const& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// The members in declared order; the third may be missing (false).
Result<DingTalkExchangeInput> read_input_members(std::array<Json const*, 3> const& members) {
  static constexpr std::array<std::string_view, 2> kRequired = {"ticket", "deviceUuid"};
  DingTalkExchangeInput input;
  std::array<std::string*, 2> const fields = {&input.ticket, &input.device_uuid};
  // Checked in declared order, so when both members are missing the error names `ticket`. A null
  // pointer means absent; a JSON null is present and fails the type check instead.
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    if (members[i] == nullptr) {
      return fail(fmt::format("missing field `{}`", kRequired[i]));
    }
    if (!members[i]->is_string()) {
      return fail(invalid_type(*members[i], "a string"));
    }
    *fields[i] = members[i]->get<std::string>();
  }
  // Only absence is accepted here: an explicit null for the third member is refused as not a
  // boolean.
  if (members[2] != nullptr) {
    if (!members[2]->is_boolean()) {
      return fail(invalid_type(*members[2], "a boolean"));
    }
    input.remember_password = members[2]->get<bool>();
  }
  return input;
}

// A text of the answer first, else the profile's.
std::optional<std::string> text_from(Json const& first, Json const& second, JsonKeys keys) {
  if (auto text = json_text_field(first, keys)) {
    return text;
  }
  return json_text_field(second, keys);
}

// The optional is tested, not the number, so a 0 found in the first source wins over the second.
std::optional<double> number_from(Json const& first, Json const& second, JsonKeys keys) {
  if (auto number = json_number_field(first, keys)) {
    return number;
  }
  return json_number_field(second, keys);
}

HttpResult<HttpResponse> send_exchange_request(HttpClient const& client, std::string const& base,
                                               std::string_view ticket) {
  Json body = Json::object();
  body["ticket"] = ticket;
  return client.send(std::move(HttpRequest::post(base + "/api/auth/dingtalk/ticket/exchange").json(body)));
}

}  // namespace

// Takes an object or an array in declared order: {"ticket":"t","deviceUuid":"d"} and ["t","d"]
// give the same input. The collected pointers refer into `value`, so it must stay alive and
// unchanged until the members are read. Unknown object keys are ignored.
Result<DingTalkExchangeInput> dingtalk_exchange_input_from_json(Json const& value) {
  std::array<Json const*, 3> members{};
  if (value.is_object()) {
    static constexpr std::array<std::string_view, 3> kNames = {"ticket", "deviceUuid", "rememberPassword"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (auto it = value.find(kNames[i]); it != value.end()) {
        members[i] = &*it;
      }
    }
    return read_input_members(members);
  }
  if (value.is_array()) {
    // Also keeps the loop below inside the three slots of `members`. With two elements the third
    // slot stays null, which counts as absent.
    if (value.size() != 2 && value.size() != 3) {
      return fail(fmt::format("invalid length {}, expected {} with 2 or 3 elements", value.size(), kInputTypeName));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      members[i] = &value[i];
    }
    return read_input_members(members);
  }
  return fail(invalid_type(value, kInputTypeName));
}

// Best effort: a failed request or an unreadable answer gives a JSON null instead of an error, so
// the login obtained with the ticket still goes through without the profile.
Json fetch_account_profile(HttpClient const& client, std::string const& base, std::string const& access_token) {
  auto request = HttpRequest::get(base + "/api/auth/me");
  request.header("Authorization", "Bearer " + access_token);
  auto sent = client.send(std::move(request));
  if (!sent) {
    return nullptr;
  }
  auto profile = read_api_json(static_cast<std::uint16_t>(sent->status), Result<std::string>(std::move(sent->body)),
                               kProfileContextLabel);
  if (!profile) {
    return nullptr;
  }
  return std::move(profile->value);
}

// An entry without a provider gives nullopt and is skipped by the caller; the other fields may be
// missing.
std::optional<ProviderIdentity> read_provider_identity(Json const& element) {
  auto provider = json_text_field(element, {"provider"});
  if (!provider) {
    return std::nullopt;
  }
  ProviderIdentity identity;
  // Lowercased so that spellings such as "DingTalk" and "dingtalk" become the same value.
  identity.provider = unicode_lowercase(*provider);
  identity.display_name = json_text_field(element, {"displayName", "display_name"});
  identity.verified_at = json_text_field(element, {"verifiedAt", "verified_at"});
  identity.last_login_at = json_text_field(element, {"lastLoginAt", "last_login_at"});
  return identity;
}

// Nullopt means the profile had no identities array; an empty list means the array held no entry
// with a provider. Three entries, one lacking a provider, give a list of two.
std::optional<std::vector<ProviderIdentity>> read_login_identities(Json const& profile) {
  Json const* identities = find_json_field(profile, {"identities"});
  if (identities == nullptr || !identities->is_array()) {
    return std::nullopt;
  }
  std::vector<ProviderIdentity> list;
  for (Json const& element : *identities) {
    if (auto identity = read_provider_identity(element)) {
      list.push_back(std::move(*identity));
    }
  }
  return list;
}

Result<DingTalkTicketLogin> exchange_dingtalk_ticket(std::string const& ticket, std::string const& exchange_base,
                                                     std::string const& profile_base) {
  auto client = ORV_TRY(get_account_http_client());
  auto sent = send_exchange_request(client, exchange_base, ticket);
  // Only a failure before the response head ends here. Once the head has arrived the status is
  // known, so a broken body goes on as an error paired with that status, for read_api_json to
  // judge.
  if (!sent && !sent.error().response_head_received) {
    return fail(fmt::format("无法兑换钉钉登录票据：{}", sent.error().message));
  }
  auto const status = static_cast<std::uint16_t>(sent ? sent->status : sent.error().status);
  auto const body = sent ? Result<std::string>(std::move(sent->body)) : Result<std::string>(fail(sent.error().message));
  auto read = ORV_TRY(read_api_json(status, body, kExchangeContextLabel));
  auto answer = ORV_TRY(check_api_envelope(read.status, std::move(read.value), kExchangeContextLabel));

  auto tokens = ORV_TRY(read_login_tokens(answer, kNoGatewayText));
  DingTalkTicketLogin login;
  login.access_token = std::move(tokens.access_token);
  login.refresh_token = std::move(tokens.refresh_token);
  login.model_api_key = std::move(tokens.model_api_key);
  auto const gateway = std::move(tokens.model_base_url);
  login.model_base_url = ORV_TRY(validate_model_gateway_url(gateway));
  // Only an explicit boolean false refuses the login; a missing field or another type lets it
  // pass.
  Json const* enabled = find_json_field(answer, {"apiKeyEnabled", "api_key_enabled", "enabled"});
  if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
    return fail(std::string(kApiKeyDisabledText));
  }

  // Fetched after every check that can refuse the login, so a refused answer costs no second
  // request.
  Json const profile = fetch_account_profile(client, profile_base, login.access_token);
  login.provider_name = json_text_field(answer, {"provider"}).value_or(std::string(kDefaultProviderName));
  // The profile is preferred for the name and avatar, the exchange answer for points and expiry.
  // With no name in either, the provider name stands in, which is itself "dingtalk" when the
  // answer gives none.
  login.username =
      text_from(profile, answer, {"displayName", "username", "userName"}).value_or(login.provider_name);
  login.points = number_from(answer, profile, {"points", "balance"}).value_or(0.0);
  login.expires_at = text_from(answer, profile, {"pointsExpiresAt", "expiresAt", "expires_at"});
  login.avatar_url = text_from(profile, answer, {"avatarUrl", "avatar_url"});
  Json const* is_new = find_json_field(answer, {"isNewUser", "is_new_user"});
  login.is_new_user = is_new != nullptr && is_new->is_boolean() && is_new->get<bool>();
  login.identities = read_login_identities(profile);
  return login;
}

Result<DingTalkExchangeResult> complete_dingtalk_login(AppHandle& app, DingTalkExchangeInput const& input) {
  auto device_id = ORV_TRY(check_device_uuid(input.device_uuid));
  // Trimmed before the check, so a ticket of whitespace alone is refused without a request and "
  // abc " is sent as "abc".
  std::string const ticket(trim_unicode_whitespace(input.ticket));
  if (ticket.empty()) {
    return fail(std::string(kTicketMissingText));
  }
  std::string const base = account_service_base_url();
  auto login = ORV_TRY(exchange_dingtalk_ticket(ticket, base, base));

  // With remember_password set only the name is remembered, as this login has no password; unset,
  // whatever was remembered before stays rather than being cleared.
  auto session = ORV_TRY(managed_account_session(app));
  // The exchange knows the points, their expiry and the avatar: the settings take them whole.
  auto stored = ORV_TRY(session->store_login(LoginRecord{
      .tokens = {login.access_token, login.refresh_token, login.model_api_key, login.model_base_url},
      .device_id = device_id,
      .display_name = login.username,
      .details = LoginRecord::Details{login.points, login.expires_at, login.avatar_url},
      .memory = input.remember_password ? LoginMemory::RememberName : LoginMemory::Unchanged,
      .login_name = login.username,
  }));
  // Filled from what store_login returned, not from the exchange, so the reply shows the settings
  // as stored.
  ProviderSettings settings;
  settings.base_url = stored.base_url;
  settings.username = stored.username;
  settings.points = stored.points;
  settings.expires_at = stored.expires_at;
  settings.avatar_url = stored.avatar_url;

  DingTalkExchangeResult result;
  result.is_new_user = login.is_new_user;
  result.provider_name = login.provider_name;
  result.provider.base_url = settings.base_url;
  result.provider.configured = true;
  result.provider.billing_authenticated = true;
  result.provider.username = settings.username;
  result.provider.points = settings.points;
  result.provider.expires_at = settings.expires_at;
  result.provider.avatar_url = settings.avatar_url;
  // Identities are not part of the login record, so they come straight from the exchange and
  // appear only in this reply.
  result.provider.identities = std::move(login.identities);
  return result;
}

// The outer Result tells whether the job ran, the inner one how the login went. Only a job failure
// gets the prefix; a login failure keeps its own text. The job holds `app` by reference, so `app`
// must outlive it, but owns its input.
Result<DingTalkExchangeResult> dingtalk_oauth_ticket_exchange(AppHandle& app, DingTalkExchangeInput input) {
  auto outcome = run_blocking<Result<DingTalkExchangeResult>>(
      [&app, input = std::move(input)]() -> Result<Result<DingTalkExchangeResult>> {
        // Built in place so that a failed login becomes the value of a successful outer Result,
        // not an outer failure.
        return Result<Result<DingTalkExchangeResult>>(std::in_place, complete_dingtalk_login(app, input));
      });
  if (!outcome) {
    return fail(std::string(kDingTalkJobFailedPrefix) + outcome.error());
  }
  return std::move(*outcome);
}

OrderedJson to_json(DingTalkExchangeResult const& result) {
  return OrderedJson{{"isNewUser", result.is_new_user},
                     {"providerName", result.provider_name},
                     {"provider", to_json(result.provider)}};
}

}  // namespace orv
