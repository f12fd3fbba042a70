#pragma once

#include "command/command_call.h"
#include "support/result.h"

namespace orv {

// A command's slot: decodes its argument struct (the first bad key answers the call) and runs its body.
template <typename Args, Result<OrderedJson> (*Body)(CommandCall&, Args&)>
CommandFunction bind_command() {
  return [](CommandCall& call) -> Result<OrderedJson> {
    auto args = ORV_TRY(Args::decode(call.args()));
    return Body(call, args);
  };
}

}  // namespace orv
