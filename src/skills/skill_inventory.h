#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill_records.h"

namespace orv {

struct SkillScan {
  std::vector<InstalledSkill> skills;  // by name, ascending bytes, stable
  std::vector<SkillLoadError> errors;  // in listing order
};

// "orvendale-builtin-..." is "system", "orvendale-market-..." "admin", anything else "user" (exact bytes).
SkillScope skill_scope_for_folder(std::string_view folder_name);

// Whether a folder of the skills root is a leftover of an interrupted swap or sync rather than a skill:
// "<name>.orvendale-backup..." (the replaced folder) and "<name>.orvendale-staging" (a connector's copy).
bool is_skill_swap_leftover(std::string_view folder_name);

// The skills of the immediate sub-folders of `root`: real folders (links skipped), not dot-named and not
// swap leftovers, holding a SKILL.md that is a regular file (links followed there), each loaded with
// load_skill_summary. Never fails: an unreadable root gives two empty lists.
SkillScan scan_skill_root(std::filesystem::path const& root, std::set<std::string> const& disabled);

// Name order of the skill list: UTF-8 bytes ascending, stable.
void sort_skills_by_name(std::vector<InstalledSkill>& skills);

}  // namespace orv
