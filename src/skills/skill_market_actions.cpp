// The bodies of republish and unpublish: one locked action on a submission each.
#include <fmt/format.h>

#include "skills/commands.gen.h"
#include "skills/skill_market.h"
#include "skills/skill_market_commands.h"

namespace orv {

namespace {

// Shared by both handlers below, which differ in the suffix and label. The id is checked before it
// enters the path: "42" with "republish" gives "/api/skill-submissions/42/republish".
Result<OrderedJson> run_action(CommandCall& call, std::string const& id, std::uint64_t lock_version,
                               std::string_view suffix, std::string_view context_label) {
  if (!is_valid_submission_id(id)) return fail("Skill 申请编号无效");
  // The lock version goes on as received; no value is refused here, so any judgement of it is left
  // to the called action.
  return run_skill_market_action(call.app(), context_label, fmt::format("/api/skill-submissions/{}/{}", id, suffix),
                                 lock_version);
}

}  // namespace

Result<OrderedJson> skill_market_republish_command(CommandCall& call, SkillMarketRepublishArgs& args) {
  return run_action(call, args.submission_id, args.lock_version, "republish", "重新上架 Skill");
}

Result<OrderedJson> skill_market_unpublish_command(CommandCall& call, SkillMarketUnpublishArgs& args) {
  return run_action(call, args.submission_id, args.lock_version, "unpublish", "下架 Skill");
}

}  // namespace orv
