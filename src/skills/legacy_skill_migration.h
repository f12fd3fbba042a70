#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class AppHandle;

// The marker of a finished migration, in the application data folder; only its existence is tested.
inline constexpr std::string_view kLegacySkillMigrationMarkerText = "codex-home/skills -> omp-home/skills\n";

struct SkillMigrationProblem {
  std::filesystem::path path;
  std::string message;
};

// Copies the older tool's personal skills (codex-home/skills) into the agent home's skills folder once. Runs
// are serialised process-wide; each problem is reported and the marker is written only after a run without
// any. The legacy folder is only read; an agent-home skill of the same folder or declared name wins.
std::vector<SkillMigrationProblem> migrate_legacy_personal_skills(AppHandle& app);

}  // namespace orv
