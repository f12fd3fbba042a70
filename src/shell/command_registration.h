#pragma once

#include <array>
#include <string_view>

namespace orv {

class CommandHandlers;

// Commands whose owning subsystem is not part of the program yet; each answers "该功能尚未实现". A subsystem
// that lands plugs its commands in through register_all_commands and takes its names off this list (a test
// keeps the two in step).
//
// Five of them have arguments and replies fixed by the dispatcher's contract, which their owners follow:
//   cancel_generated_skill_install: threadId text, callId optional text -> null
//   provider_reset_damaged_credentials: confirmed boolean -> null
//   provider_clear_model_session: no arguments -> null
//   dingtalk_dws_get, github_plugin_get: no arguments -> their connector record, never an error
inline constexpr std::array<std::string_view, 0> kCommandsAwaitingOwner{};

// Fills the slots of every subsystem that is part of the program.
void register_all_commands(CommandHandlers& handlers);

}  // namespace orv
