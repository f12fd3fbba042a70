#include "skills/skill_market_actions.h"

#include <fmt/format.h>

#include "command/command_call.h"
#include "skills/skill_market.h"
#include "skills/skill_market_commands.h"

namespace orv {

namespace {

CommandFunction action_command(std::string_view suffix, std::string_view context_label) {
  return [suffix, context_label](CommandCall& call) -> Result<Json> {
    auto id = call.args().text("submissionId");
    if (!id) return fail(std::move(id.error()));
    auto lock_version = call.args().u64("lockVersion");
    if (!lock_version) return fail(std::move(lock_version.error()));
    if (!is_valid_submission_id(*id)) return fail("Skill 申请编号无效");
    return run_skill_market_action(call.app(), context_label, fmt::format("/api/skill-submissions/{}/{}", *id, suffix),
                                   *lock_version);
  };
}

}  // namespace

void register_skill_market_action_commands(CommandHandlers& handlers) {
  handlers.set("skill_market_republish", action_command("republish", "重新上架 Skill"));
  handlers.set("skill_market_unpublish", action_command("unpublish", "下架 Skill"));
}

}  // namespace orv
