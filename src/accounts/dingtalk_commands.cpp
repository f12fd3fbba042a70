#include "accounts/dingtalk_commands.h"

#include "accounts/dingtalk_oauth_exchange.h"
#include "accounts/dingtalk_oauth_start.h"
#include "accounts/dingtalk_oauth_window.h"
#include "command/command_call.h"

namespace orv {
namespace {

Result<Json> start_command(CommandCall& call) {
  auto mode = call.args().text("mode");
  if (!mode) {
    return fail(std::move(mode.error()));
  }
  auto device = call.args().text("deviceUuid");
  if (!device) {
    return fail(std::move(device.error()));
  }
  auto frontend_base = call.args().optional_text("frontendBase");
  if (!frontend_base) {
    return fail(std::move(frontend_base.error()));
  }
  return record_reply(dingtalk_oauth_start(call.app(), *mode, *device, *frontend_base));
}

Result<Json> exchange_command(CommandCall& call) {
  auto raw = call.args().json("input");
  if (!raw) {
    return fail(std::move(raw.error()));
  }
  auto input = dingtalk_exchange_input_from_json(*raw);
  if (!input) {
    return fail(call.args().invalid("input", input.error()));
  }
  return record_reply(dingtalk_oauth_ticket_exchange(call.app(), std::move(*input)));
}

}  // namespace

void register_dingtalk_commands(CommandHandlers& handlers) {
  handlers.set("dingtalk_oauth_start", start_command);
  handlers.set("dingtalk_oauth_ticket_exchange", exchange_command);
  handlers.set("dingtalk_oauth_cancel",
               [](CommandCall& call) { return unit_reply(dingtalk_oauth_cancel(call.app())); });
}

}  // namespace orv
