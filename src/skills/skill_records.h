#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// Where a listed skill comes from: a built-in folder, a marketplace folder, any other folder of the agent
// home's skills folder, or a project folder.
enum class SkillScope { System, Admin, User, Repo };
std::string_view skill_scope_text(SkillScope scope);

// One row of the skill list.
struct InstalledSkill {
  std::string name;
  std::string description;
  std::string path;  // the SKILL.md file
  SkillScope scope = SkillScope::User;
  bool enabled = true;
};
void to_json(Json& out, InstalledSkill const& skill);

// A folder whose skill could not be loaded (or a workspace or legacy folder whose scan failed).
struct SkillLoadError {
  std::string path;
  std::string message;
};
void to_json(Json& out, SkillLoadError const& error);

// The kind a personal skill folder was installed as ("skill", "expert", "expert_team").
enum class PersonalCapabilityType { Skill, Expert, ExpertTeam };
// Exactly the three lower-case texts; anything else is nothing.
std::optional<PersonalCapabilityType> parse_personal_capability_type(std::string_view text);
std::string_view personal_capability_type_text(PersonalCapabilityType type);
// The argument reader's form: another value fails with the text of an unknown variant.
void from_json(Json const& value, PersonalCapabilityType& type);
void to_json(Json& out, PersonalCapabilityType type);

// The names of the skills the user turned off (front-matter names, compared byte for byte).
struct SkillPreferences {
  std::set<std::string> disabled;
};
// The file is small; a larger one counts as damaged.
inline constexpr std::uint64_t kMaxSkillPreferencesBytes = 4u << 20;

Result<std::filesystem::path> skill_preferences_path(AppHandle& app);
// Never fails: a missing, unreadable or odd file (not an object, no `disabled`, `disabled` twice or not an
// array of strings) reads as nothing disabled.
SkillPreferences load_skill_preferences(AppHandle& app);
SkillPreferences parse_skill_preferences(std::string_view text);
// Compact, `{"disabled":[...]}` with the names in ascending byte order.
std::string serialize_skill_preferences(SkillPreferences const& preferences);

}  // namespace orv
