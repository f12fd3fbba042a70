/*
 * Merges the enabled skills of two sources, the agent home's skills folder and the workspace's
 * project folders, into one sorted list of names without repeats. The preferences are read once
 * and the same disabled set goes to both loads, so one call judges all skills by the same
 * settings. A built-in skill left on, or a project skill, that cannot be loaded ends the call with
 * a failure instead of a shorter list.
 */
#include "skills/task_skills.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent_runtime/pi_task_services.h"
#include "layout/data_folder_layout.h"
#include "skills/builtin_skills.h"
#include "skills/project_skills.h"
#include "skills/skill_inventory.h"
#include "skills/skill_manifest.h"
#include "skills/skill_records.h"
#include "support/file_orderings.h"

namespace fs = std::filesystem;

namespace orv {

Result<std::vector<std::string>> resolve_task_skills(AppHandle& app, fs::path const& agent_home,
                                                     fs::path const& workspace) {
  auto const disabled = load_skill_preferences(app).disabled;
  auto home = scan_skill_root(AgentHomeLayout(agent_home).skills(), disabled);

  // A built-in skill the user has left on must load, or the task would silently start without it.
  for (auto const& error : home.errors) {
    // The lookup of built-ins goes by folder name, taken from the parent of the path in the error,
    // while the disabled set is keyed by title.
    auto const folder = fs::path(error.path).parent_path();
    if (!folder.has_filename()) continue;
    auto const title = builtin_skill_by_dir(folder.filename().native());
    if (!title || disabled.contains(std::string(*title))) continue;
    return fail(fmt::format("内置 Skill {} 加载失败：{}", *title, error.message));
  }

  auto const project_folders = ORV_TRY(scan_project_skills(workspace));
  std::vector<InstalledSkill> project;
  project.reserve(project_folders.size());
  for (auto const& folder : project_folders) {
    auto loaded = load_skill_summary(folder, disabled, SkillScope::Repo);
    if (!loaded) return fail(std::move(loaded.error().message));
    project.push_back(std::move(*loaded));
  }

  std::vector<std::string> names;
  for (auto const* skills : {&home.skills, &project}) {
    for (auto& skill : *skills) {
      if (skill.enabled) names.push_back(std::move(skill.name));
    }
  }
  // Sorting puts equal names side by side, which unique needs. The cap comes last so that repeats
  // take up no slots: 70 names with 10 repeats end as 60, and nothing is cut.
  std::ranges::stable_sort(names, entry_name_less);
  auto const repeated = std::ranges::unique(names);
  names.erase(repeated.begin(), repeated.end());
  if (names.size() > kMaxTaskSkillNames) names.resize(kMaxTaskSkillNames);
  return names;
}

void fill_task_skill_services(PiTaskServices& services) {
  services.scan_project_skills = scan_project_skills;
  services.resolve_task_skills = resolve_task_skills;
}

}  // namespace orv
