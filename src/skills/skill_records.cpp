/*
 * Turns skill rows, load errors and capability types into JSON or text, and keeps the list of
 * switched-off skills. Loading is a chain: find the preferences path, read at most the size cap,
 * parse the text. A failure at any of these steps ends in the same empty set instead of an error.
 * The serializer produces the form the parser accepts, so its output can be read back by the same
 * code.
 */
#include "skills/skill_records.h"

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "support/files.h"
#include "support/text.h"

namespace orv {

std::string_view skill_scope_text(SkillScope scope) {
  switch (scope) {
    case SkillScope::System: return "system";
    case SkillScope::Admin: return "admin";
    case SkillScope::User: return "user";
    case SkillScope::Repo: return "repo";
  }
  // Reached only by a value outside the four enumerators. With no default label in the switch, the
  // compiler can warn when a new scope is left out.
  return "user";
}

void to_json(Json& out, InstalledSkill const& skill) {
  out = Json::object();
  out["name"] = skill.name;
  out["description"] = skill.description;
  out["path"] = skill.path;
  // SkillScope has no to_json of its own here, and the JSON library would write a bare enum as its
  // integer.
  out["scope"] = skill_scope_text(skill.scope);
  out["enabled"] = skill.enabled;
}

void to_json(Json& out, SkillLoadError const& error) {
  out = Json::object();
  out["path"] = error.path;
  out["message"] = error.message;
}

// A new kind needs a line here, a case in personal_capability_type_text and a place in the message
// of from_json.
std::optional<PersonalCapabilityType> parse_personal_capability_type(std::string_view text) {
  if (text == "skill") return PersonalCapabilityType::Skill;
  if (text == "expert") return PersonalCapabilityType::Expert;
  if (text == "expert_team") return PersonalCapabilityType::ExpertTeam;
  return std::nullopt;
}

std::string_view personal_capability_type_text(PersonalCapabilityType type) {
  switch (type) {
    case PersonalCapabilityType::Skill: return "skill";
    case PersonalCapabilityType::Expert: return "expert";
    case PersonalCapabilityType::ExpertTeam: return "expert_team";
  }
  return "skill";
}

// Failure is reported by throwing, and `type` is assigned only after both checks pass, so a
// rejected value leaves it as it was.
void from_json(Json const& value, PersonalCapabilityType& type) {
  if (!value.is_string()) {
    throw Json::type_error::create(302, std::string("type must be string, but is ") + value.type_name(), &value);
  }
  auto const& text = value.get_ref<std::string const&>();
  auto const parsed = parse_personal_capability_type(text);
  if (!parsed) {
    throw Json::type_error::create(
        302, "unknown variant `" + text + "`, expected one of `skill`, `expert`, `expert_team`", &value);
  }
  type = *parsed;
}

// Without this overload the library would store the enum's number, which from_json rejects because
// it accepts only strings.
void to_json(Json& out, PersonalCapabilityType type) { out = personal_capability_type_text(type); }

Result<std::filesystem::path> skill_preferences_path(AppHandle& app) {
  return DataFolderLayout::of(app).skill_preferences();
}

SkillPreferences parse_skill_preferences(std::string_view text) {
  if (!is_valid_utf8(text)) return {};
  int disabled_keys = 0;
  Json parsed;
  try {
    parsed = Json::parse(
        text,
        [&](int depth, Json::parse_event_t event, Json& value) {
          // The parsed object keeps a single value per key, so a repeated key shows up only during
          // parsing. Top-level keys arrive at depth 1: `{"x":{"disabled":[]},"disabled":["a"]}`
          // counts one, `{"disabled":["a"],"disabled":[]}` counts two.
          if (depth == 1 && event == Json::parse_event_t::key && value == "disabled") ++disabled_keys;
          return true;
        },
        true);
  } catch (Json::exception const&) {
    return {};
  }
  // A count of one also proves the key exists, so the lookup below cannot insert a null.
  if (!parsed.is_object() || disabled_keys != 1) return {};
  auto const& list = parsed["disabled"];
  if (!list.is_array()) return {};
  SkillPreferences preferences;
  for (auto const& name : list) {
    // One element that is not a string discards the names already gathered: `["a",1]` gives an
    // empty set.
    if (!name.is_string()) return {};
    preferences.disabled.insert(name.get<std::string>());
  }
  return preferences;
}

SkillPreferences load_skill_preferences(AppHandle& app) {
  auto const path = skill_preferences_path(app);
  if (!path) return {};
  auto const text = read_file_capped(*path, kMaxSkillPreferencesBytes);
  if (!text) return {};
  return parse_skill_preferences(*text);
}

std::string serialize_skill_preferences(SkillPreferences const& preferences) {
  Json names = Json::array();
  for (auto const& name : preferences.disabled) names.push_back(name);  // std::set: ascending bytes
  Json record = Json::object();
  record["disabled"] = std::move(names);
  // dump() throws on a string that is not valid UTF-8, so the names must be valid. The set has
  // already merged duplicates: b, a, b becomes `{"disabled":["a","b"]}`.
  return record.dump();
}

}  // namespace orv
