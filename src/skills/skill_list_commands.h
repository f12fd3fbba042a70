#pragma once

#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// Body of `list_installed_skills`: the legacy migration, then the agent home's skills and, for a workspace
// that is not blank, the project's; {"data":[{"cwd","skills","errors"}]}.
Result<Json> collect_installed_skills(AppHandle& app, std::string_view workspace);
// Body of `set_installed_skill_enabled`: checks that `path` is a SKILL.md inside the agent home's skills folder
// declaring exactly `name`, then records the switch in "skill-preferences.json"; {"effectiveEnabled"}.
Result<Json> set_skill_enabled(AppHandle& app, std::string_view path, std::string_view name, bool enabled);
// Body of `list_personal_capability_types`: SKILL.md path text -> "skill" | "expert" | "expert_team".
Result<Json> collect_personal_capability_types(AppHandle& app);

}  // namespace orv
