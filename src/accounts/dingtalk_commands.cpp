// The bodies of the DingTalk login commands.
#include "accounts/commands.gen.h"
#include "accounts/dingtalk_oauth_exchange.h"
#include "accounts/dingtalk_oauth_start.h"
#include "accounts/dingtalk_oauth_window.h"

namespace orv {

Result<OrderedJson> dingtalk_oauth_start_command(CommandCall& call, DingtalkOauthStartArgs& args) {
  return record_reply(dingtalk_oauth_start(call.app(), args.mode, args.device_uuid, args.frontend_base));
}

// Moves the input out of args, since the exchange takes it by value and hands it on to its job;
// args.input must not be read after this call.
Result<OrderedJson> dingtalk_oauth_ticket_exchange_command(CommandCall& call, DingtalkOauthTicketExchangeArgs& args) {
  return record_reply(dingtalk_oauth_ticket_exchange(call.app(), std::move(args.input)));
}

// Cancelling has no record to answer with, hence unit_reply; the arguments stay unnamed because
// none are used.
Result<OrderedJson> dingtalk_oauth_cancel_command(CommandCall& call, DingtalkOauthCancelArgs&) {
  return unit_reply(dingtalk_oauth_cancel(call.app()));
}

}  // namespace orv
