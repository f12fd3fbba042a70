#pragma once

namespace orv {

class CommandHandlers;

// The DingTalk login: dingtalk_oauth_start and dingtalk_oauth_ticket_exchange (asynchronous) and
// dingtalk_oauth_cancel (synchronous, no arguments).
void register_dingtalk_commands(CommandHandlers& handlers);

}  // namespace orv
