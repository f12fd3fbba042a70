#pragma once

namespace orv {

class CommandHandlers;

// skill_market_republish and skill_market_unpublish: one POST of the held lock version each.
void register_skill_market_action_commands(CommandHandlers& handlers);

}  // namespace orv
