/*
 * Lists installed skills, switches one on or off and reports the capability types of personal
 * skills, each as a JSON answer that the command handlers at the end return as it is. The listing
 * and the type report run the legacy migration first, then read the "skills" folder under the
 * resolved home. The disabled names in the preferences file tie the listing to the switch: the
 * switch rewrites them, and the listing passes them to the loader that fills each skill's enabled
 * flag.
 */
#include "skills/skill_list_commands.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "agent_runtime/runtime_paths.h"
#include "command/command_call.h"
#include "skills/commands.gen.h"
#include "skills/legacy_skill_migration.h"
#include "skills/personal_skill_install.h"
#include "skills/project_skills.h"
#include "skills/skill_inventory.h"
#include "skills/skill_manifest.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"
#include "workspace/staged_write.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidSkill = "Skill 路径或名称无效";
// A marker holds one short word.
constexpr std::uint64_t kMaxCapabilityMarkerBytes = 4096;

// The switches' read-modify-write of the preferences file: two switches at once keep both names.
std::mutex preferences_mutex;

}  // namespace

Result<Json> collect_installed_skills(AppHandle& app, std::string_view workspace) {
  // Migration problems do not stop the listing. They are kept here and appended after the scan and
  // project errors.
  auto const problems = migrate_legacy_personal_skills(app);
  auto const preferences = load_skill_preferences(app);
  auto home = resolve_omp_home(app);
  if (!home) return fail(home.error());
  auto scan = scan_skill_root(*home / "skills", preferences.disabled);
  auto skills = std::move(scan.skills);
  auto errors = std::move(scan.errors);
  if (!trim_unicode_whitespace(workspace).empty()) {
    auto found = scan_project_skills(fs::path(std::string(workspace)));
    if (!found) {
      // A project scan that fails becomes one error row under the workspace text, so the home's
      // skills are still listed.
      errors.push_back({std::string(workspace), found.error()});
    } else {
      for (auto const& folder : *found) {
        auto loaded = load_skill_summary(folder, preferences.disabled, SkillScope::Repo);
        if (loaded) {
          skills.push_back(std::move(*loaded));
        } else {
          errors.push_back(std::move(loaded.error()));
        }
      }
    }
  }
  // Sorted again because the project's skills were appended behind an already sorted scan. The
  // sort is stable, so of two equal names the home's skill stays ahead of the project's.
  sort_skills_by_name(skills);
  for (auto const& problem : problems) errors.push_back({utf8_lossy(problem.path.string()), problem.message});
  Json listing = Json::object();
  listing["cwd"] = std::string(workspace);
  listing["skills"] = skills;
  listing["errors"] = errors;
  Json reply = Json::object();
  reply["data"] = Json::array({std::move(listing)});
  return reply;
}

Result<Json> set_skill_enabled(AppHandle& app, std::string_view path, std::string_view name, bool enabled) {
  auto home = resolve_omp_home(app);
  if (!home) return fail(home.error());
  auto skills = canonical_path(*home / "skills");
  if (!skills) return fail("Skill 目录不可用");
  auto manifest = canonical_path(fs::path(std::string(trim_unicode_whitespace(path))));
  if (!manifest) return fail("Skill 文件不存在");
  // Both paths went through canonical_path first, so the containment test compares two paths of
  // the same form.
  if (!path_inside(*manifest, *skills) || manifest->filename() != "SKILL.md") return fail(std::string(kInvalidSkill));
  auto front = parse_skill_front_matter(*manifest);
  if (!front) return fail(front.error());
  // The switch is stored by name, not by path. Without this test a stale or mistyped name could be
  // recorded and switch a different skill.
  if (front->name != name) return fail(std::string(kInvalidSkill));

  std::lock_guard lock(preferences_mutex);
  auto preferences = load_skill_preferences(app);
  // Repeating a switch is harmless: the names form a set, so erasing an absent one or inserting a
  // present one changes nothing, and the file is simply written again.
  if (enabled) {
    preferences.disabled.erase(std::string(name));
  } else {
    preferences.disabled.insert(std::string(name));
  }
  auto file = skill_preferences_path(app);
  if (!file) return fail(file.error());
  // A failed write leaves the previous file whole: a torn one would read as nothing switched off.
  if (auto written = write_file_staged(*file, serialize_skill_preferences(preferences)); !written) {
    return fail(written.error());
  }
  Json reply = Json::object();
  reply["effectiveEnabled"] = enabled;
  return reply;
}

Result<Json> collect_personal_capability_types(AppHandle& app) {
  (void)migrate_legacy_personal_skills(app);
  auto home = resolve_omp_home(app);
  if (!home) return fail(home.error());
  auto const skills = *home / "skills";
  std::error_code error;
  Json types = Json::object();
  // No skills folder means an empty object, not a failure. A folder that exists but cannot be
  // opened fails below.
  if (!fs::is_directory(skills, error)) return types;
  fs::directory_iterator listing(skills, error);
  if (error) return fail(fmt::format("无法读取个人 Skill 目录：{}", os_error_text(error.value())));
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(os_error_text(error.value()));
    auto const& folder = it->path();
    auto const name = folder.filename().string();
    if (name.starts_with("orvendale-") || name == "github-workflow") continue;
    std::error_code entry_error;
    // symlink_status does not follow links, so a linked folder is skipped, while the SKILL.md test
    // below does follow them.
    if (!fs::is_directory(it->symlink_status(entry_error)) || entry_error) continue;
    auto const manifest = folder / "SKILL.md";
    if (!fs::is_regular_file(manifest, entry_error)) continue;
    auto const marker = read_file_capped(folder / kCapabilityTypeMarkerFile, kMaxCapabilityMarkerBytes);
    // A missing, oversized, non-UTF-8 or unknown marker leaves the skill out of the answer and the
    // loop goes on.
    if (!marker || !is_valid_utf8(*marker)) continue;
    auto const type = parse_personal_capability_type(trim_unicode_whitespace(*marker));
    if (!type) continue;
    types[utf8_lossy(manifest.string())] = personal_capability_type_text(*type);
  }
  return types;
}

Result<OrderedJson> list_installed_skills_command(CommandCall& call, ListInstalledSkillsArgs& args) {
  return collect_installed_skills(call.app(), args.workspace);
}

Result<OrderedJson> set_installed_skill_enabled_command(CommandCall& call, SetInstalledSkillEnabledArgs& args) {
  return set_skill_enabled(call.app(), args.path, args.name, args.enabled);
}

Result<OrderedJson> list_personal_capability_types_command(CommandCall& call, ListPersonalCapabilityTypesArgs&) {
  return collect_personal_capability_types(call.app());
}

}  // namespace orv
