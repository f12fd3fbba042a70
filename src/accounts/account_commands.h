#pragma once

namespace orv {

class CommandHandlers;

// The commands of the account status (provider_get, provider_saved_login, provider_clear_billing_session and
// update_network_route, none of which reads an argument) and the password login, provider_login_password.
void register_account_commands(CommandHandlers& handlers);

}  // namespace orv
