/*
 * Lists the installed skills of one root folder, sorted by name, with each skill's scope taken
 * from its folder name. A skill that fails to load adds an error text and the others still appear.
 */
#include "skills/skill_inventory.h"

#include <algorithm>
#include <system_error>

#include "skills/skill_manifest.h"
#include "support/file_orderings.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

SkillScope skill_scope_for_folder(std::string_view folder_name) {
  if (folder_name.starts_with("orvendale-builtin-")) return SkillScope::System;
  if (folder_name.starts_with("orvendale-market-")) return SkillScope::Admin;
  return SkillScope::User;
}

// The backup mark is searched anywhere because a unique backup carries more text after it, as in
// "demo.orvendale-backup-12-345"; the staging mark must end the name.
bool is_skill_swap_leftover(std::string_view folder_name) {
  return folder_name.find(".orvendale-backup") != std::string_view::npos || folder_name.ends_with(".orvendale-staging");
}

void sort_skills_by_name(std::vector<InstalledSkill>& skills) {
  std::ranges::stable_sort(skills, [](InstalledSkill const& a, InstalledSkill const& b) { return entry_name_less(a.name, b.name); });
}

SkillScan scan_skill_root(fs::path const& root, std::set<std::string> const& disabled) {
  SkillScan scan;
  std::error_code error;
  fs::directory_iterator listing(root, error);
  // An unreadable or missing root gives an empty scan with no error recorded.
  if (error) return scan;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // Kept apart from the listing's error, so one unreadable entry is skipped and the loop goes
    // on.
    std::error_code entry_error;
    auto const status = it->symlink_status(entry_error);
    // The status is the entry's own, so a link to a skill folder is not listed.
    if (entry_error || !fs::is_directory(status)) continue;
    auto const name = utf8_lossy(it->path().filename().string());
    if (name.starts_with('.') || is_skill_swap_leftover(name)) continue;
    if (!fs::is_regular_file(it->path() / "SKILL.md", entry_error)) continue;
    auto loaded = load_skill_summary(it->path(), disabled, skill_scope_for_folder(it->path().filename().native()));
    if (loaded) {
      scan.skills.push_back(std::move(*loaded));
    } else {
      scan.errors.push_back(std::move(loaded.error()));
    }
  }
  sort_skills_by_name(scan.skills);
  return scan;
}

}  // namespace orv
