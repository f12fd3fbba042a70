#pragma once

namespace orv {

class CommandHandlers;

// The commands of the account status: provider_get, provider_saved_login, provider_clear_billing_session and
// update_network_route. None reads an argument.
void register_account_commands(CommandHandlers& handlers);

}  // namespace orv
