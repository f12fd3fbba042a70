/*
 * Carries a password login from the command's JSON input to the stored session. The input becomes
 * a PasswordLoginInput, and provider_login_password runs login_with_password as a blocking job.
 * That function checks account and device id, takes the typed password or the one in the vault,
 * sends the request, reads the answer and only then has the session store the login. Each step
 * returns on failure, so nothing is stored unless the answer held the full set of tokens.
 */
#include "accounts/password_login.h"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "account_service/api_response.h"
#include "account_service/service_address.h"
#include "accounts/account_session.h"
#include "accounts/local_vault.h"
#include "accounts/login_response.h"
#include "accounts/session_credentials.h"
#include "accounts/session_refresh.h"
#include "command/command_args.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

constexpr std::string_view kLoginContextLabel = "账号登录";
constexpr std::string_view kInputTypeName = "struct PasswordLoginInput";

std::string invalid_type(Json const& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<std::string> input_text(Json const& value) {
  if (!value.is_string()) {
    return fail(invalid_type(value, "a string"));
  }
  return value.get<std::string>();
}

Result<bool> input_boolean(Json const& value) {
  if (!value.is_boolean()) {
    return fail(invalid_type(value, "a boolean"));
  }
  return value.get<bool>();
}

// The four members in declared order, taken from an object by name or from an array by position.
Result<PasswordLoginInput> read_input_members(std::array<Json const*, 4> const& members) {
  // The order must match the one in password_login_input_from_json, which fills the pointers by
  // index.
  static constexpr std::array<std::string_view, 4> kNames = {"username", "password", "deviceUuid", "rememberPassword"};
  // Presence is checked for all members before any type: {"username":1} fails for the missing
  // `password`, not for the number.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i] == nullptr) {
      return fail(fmt::format("missing field `{}`", kNames[i]));
    }
  }
  PasswordLoginInput input;
  for (auto [field, member] : {std::pair{&input.username, members[0]}, std::pair{&input.password, members[1]},
                               std::pair{&input.device_uuid, members[2]}}) {
    auto text = ORV_TRY(input_text(*member));
    *field = std::move(text);
  }
  auto remember = ORV_TRY(input_boolean(*members[3]));
  input.remember_password = remember;
  return input;
}

Result<std::string> choose_password(AppHandle& app, PasswordLoginInput const& input, std::string_view account) {
  // An empty password asks for the remembered one, which the vault hands out only if it was saved
  // for this account.
  if (input.password.empty()) {
    auto vault = ORV_TRY(managed_vault(app));
    return vault_saved_password_for(*vault, account);
  }
  // Counted in bytes, not characters, and applied to a typed password.
  if (input.password.size() > kMaxPasswordBytes) {
    return fail(std::string(kInvalidPasswordText));
  }
  return input.password;
}

// Returns the client's result unjudged; login_with_password tells a lost connection from an answer
// with a status.
HttpResult<HttpResponse> send_login_request(HttpClient const& client, std::string_view account,
                                            std::string_view password, std::string_view device_id) {
  // Json keeps its members in byte order: client, deviceUuid, password, username.
  Json body = Json::object();
  body["client"] = kDesktopClientId;
  body["deviceUuid"] = device_id;
  body["password"] = password;
  body["username"] = account;
  return client.send(std::move(HttpRequest::post(account_service_url("/api/auth/login")).json(body)));
}

}  // namespace

Result<PasswordLoginInput> password_login_input_from_json(Json const& value) {
  // A null pointer marks a missing member. A member that is present as JSON null still gets a
  // pointer and fails as a wrong type. The pointers refer into `value`; the texts are copied out
  // before the return.
  std::array<Json const*, 4> members{};
  if (value.is_object()) {
    static constexpr std::array<std::string_view, 4> kNames = {"username", "password", "deviceUuid", "rememberPassword"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (auto it = value.find(kNames[i]); it != value.end()) {
        members[i] = &*it;
      }
    }
    return read_input_members(members);
  }
  if (value.is_array()) {
    if (value.size() != members.size()) {
      return fail(fmt::format("invalid length {}, expected {} with 4 elements", value.size(), kInputTypeName));
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      members[i] = &value[i];
    }
    return read_input_members(members);
  }
  return fail(invalid_type(value, kInputTypeName));
}

Result<std::string> check_device_uuid(std::string_view text) {
  // The limit applies after trimming, so surrounding whitespace does not count towards it.
  auto const trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed.size() > kMaxDeviceIdBytes) {
    return fail(std::string(kInvalidDeviceIdText));
  }
  return std::string(trimmed);
}

Result<ProviderStatus> login_with_password(AppHandle& app, PasswordLoginInput const& input) {
  // Trimmed once and used for the vault lookup, the request and the stored record, so stray spaces
  // in the input make no difference.
  std::string const account(trim_unicode_whitespace(input.username));
  if (account.empty() || account.size() > kMaxAccountNameBytes) {
    return fail(std::string(kInvalidAccountNameText));
  }
  auto device_id = ORV_TRY(check_device_uuid(input.device_uuid));
  auto password = ORV_TRY(choose_password(app, input, account));
  auto client = ORV_TRY(get_account_http_client());

  auto sent = send_login_request(client, account, password, device_id);
  // Only a failure before the response head is a network failure. Once the head has arrived there
  // is a status, and the answer is judged by it below even if the body was lost.
  if (!sent && !sent.error().response_head_received) {
    return fail(std::string(kLoginNetworkText));
  }
  auto const status = static_cast<std::uint16_t>(sent ? sent->status : sent.error().status);
  // A lost body travels on as a failed Result, so read_api_json gets it together with the status.
  auto const body = sent ? Result<std::string>(std::move(sent->body)) : Result<std::string>(fail(sent.error().message));
  auto answer = ORV_TRY(read_api_json(status, body, kLoginContextLabel));
  auto const value = ORV_TRY(check_api_envelope(answer.status, std::move(answer.value), kLoginContextLabel));

  auto tokens = ORV_TRY(read_login_tokens(value, kLoginNoGatewayText));
  // The account as typed, trimmed, stands in when the answer names nobody.
  auto display_name = json_text_field(value, {"displayName", "username", "userName", "name"}).value_or(account);

  // The record below takes the password that was sent, so a login with the remembered password
  // passes on that one and not the empty input.
  auto session = ORV_TRY(managed_account_session(app));
  // The remembered password belongs to the login: it is stored with it or not at all.
  auto stored = ORV_TRY(session->store_login(LoginRecord{
      .tokens = std::move(tokens),
      .device_id = std::move(device_id),
      .display_name = std::move(display_name),
      .memory = input.remember_password ? LoginMemory::RememberPassword : LoginMemory::ForgetPassword,
      .login_name = account,
      .password = password,
  }));
  // The newly read status is answered only if it shows billing as authenticated; otherwise the one
  // from store_login is.
  auto status_now = read_provider_status(app);
  return status_now.billing_authenticated ? status_now : stored;
}

Result<ProviderStatus> provider_login_password(AppHandle& app, PasswordLoginInput input) {
  // The outer failure is the job's own (it ended abnormally); the inner one is the login's answer.
  auto outcome = run_blocking<Result<ProviderStatus>>([&app, input = std::move(input)]() -> Result<Result<ProviderStatus>> {
    // Built in place so that a failed login stays the value of a job that succeeded, and is not
    // taken for a failure of the job.
    return Result<Result<ProviderStatus>>(std::in_place, login_with_password(app, input));
  });
  if (!outcome) {
    return fail(std::string(kLoginJobFailedText));
  }
  return std::move(*outcome);
}

}  // namespace orv
