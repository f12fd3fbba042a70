#include "accounts/account_commands.h"

#include "accounts/password_login.h"
#include "accounts/provider_commands.h"
#include "command/command_call.h"

namespace orv {
namespace {

Result<Json> login_password_command(CommandCall& call) {
  auto raw = call.args().json("input");
  if (!raw) {
    return fail(std::move(raw.error()));
  }
  auto input = password_login_input_from_json(*raw);
  if (!input) {
    return fail(call.args().invalid("input", input.error()));
  }
  return record_reply(provider_login_password(call.app(), std::move(*input)));
}

}  // namespace

void register_account_commands(CommandHandlers& handlers) {
  handlers.set("provider_get", [](CommandCall& call) { return record_reply(provider_get(call.app())); });
  handlers.set("provider_saved_login", [](CommandCall& call) { return record_reply(provider_saved_login(call.app())); });
  handlers.set("provider_clear_billing_session",
               [](CommandCall& call) { return unit_reply(provider_clear_billing_session(call.app())); });
  handlers.set("update_network_route",
               [](CommandCall&) { return record_reply(Result<NetworkRoute>(update_network_route())); });
  handlers.set("provider_login_password", login_password_command);
}

}  // namespace orv
