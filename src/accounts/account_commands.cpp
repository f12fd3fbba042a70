// The bodies of the account status and password login commands.
#include "accounts/commands.gen.h"
#include "accounts/password_login.h"
#include "accounts/provider_commands.h"

namespace orv {

Result<OrderedJson> provider_get_command(CommandCall& call, ProviderGetArgs&) { return record_reply(provider_get(call.app())); }

Result<OrderedJson> provider_saved_login_command(CommandCall& call, ProviderSavedLoginArgs&) {
  return record_reply(provider_saved_login(call.app()));
}

Result<OrderedJson> provider_clear_billing_session_command(CommandCall& call, ProviderClearBillingSessionArgs&) {
  return unit_reply(provider_clear_billing_session(call.app()));
}

// The call needs neither the application nor an argument; its value is put in a
// Result<NetworkRoute> so that record_reply can take it as it takes the other records.
Result<OrderedJson> update_network_route_command(CommandCall&, UpdateNetworkRouteArgs&) {
  return record_reply(Result<NetworkRoute>(update_network_route()));
}

// `args.input` is given up by the move, so nothing may rely on its content after this call.
Result<OrderedJson> provider_login_password_command(CommandCall& call, ProviderLoginPasswordArgs& args) {
  return record_reply(provider_login_password(call.app(), std::move(args.input)));
}

}  // namespace orv
