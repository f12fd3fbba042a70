#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skill_dir_replace.h"
#include "support/result.h"

namespace orv {

class AppHandle;

// One built-in skill: its folder under the resource folder's `builtin-skills`, the folder of its installed
// copy in the agent home's skills folder, and the name written into the installed SKILL.md.
struct BuiltinSkill {
  std::string_view name;
  std::string_view dir;
  std::string_view title;
};

// The order is that of hashing, checking, copying and of the failure texts.
inline constexpr std::array<BuiltinSkill, 8> kBuiltinSkills = {{
    {"minimax-xlsx", "orvendale-builtin-spreadsheets", "Spreadsheets"},
    {"word-master", "orvendale-builtin-documents", "word-master"},
    {"pptx-generator", "orvendale-builtin-presentations", "ppt-master"},
    {"minimax-pdf", "orvendale-builtin-pdf", "PDF"},
    {"skill-creator", "orvendale-builtin-skill-creator", "skill-creator"},
    {"plugin-creator", "orvendale-builtin-plugin-creator", "plugin-creator"},
    {"open-kimi-ppt", "orvendale-builtin-open-kimi-ppt", "open-kimi-ppt"},
    {"human-writing", "orvendale-builtin-human-writing", "human-writing"},
}};

inline constexpr std::string_view kBuiltinSkillsResourceFolder = "builtin-skills";
inline constexpr std::string_view kBuiltinSkillsMarkerFile = ".orvendale-builtins.sha256";
inline constexpr std::string_view kBuiltinSkillLinkText = "内置技能资源包含不受支持的链接";

// The `title` of the row whose `dir` is exactly `dir`.
std::optional<std::string_view> builtin_skill_by_dir(std::string_view dir);

// Whether the final name of `path` is one that no walk of the built-in resources hashes, checks or installs
// (".DS_Store", "README.md", "make.sh", "render_cover.js", "render_preview.sh", "libreoffice_recalc.py"), at
// any depth and for files and folders alike.
bool is_excluded_builtin_file(std::filesystem::path const& path);

// Appends the path relative to `root` of every entry below `folder` that is not a folder. Links fail.
Status collect_builtin_skill_files(std::filesystem::path const& root, std::filesystem::path const& folder,
                                   std::vector<std::filesystem::path>& list);
// Whether every folder and file of the resource copy exists with its kind in the installed copy (links
// followed there; sizes, contents and extra entries are not looked at).
Result<bool> builtin_skill_is_complete(std::filesystem::path const& resource, std::filesystem::path const& installed);
// Copies the resource copy into `target` (created first), overwriting files.
Status copy_builtin_skill_tree(std::filesystem::path const& resource, std::filesystem::path const& target);

struct BuiltinSkillSyncReport {
  std::vector<std::string> failures;  // finished texts, in the order they arose
  bool updated = false;               // the copy pass ran, with or without failures
};

// Installs the built-in skills of the resource folder into `agent_home`/skills when the resource set differs
// from the last complete installation (the SHA-256 in ".orvendale-builtins.sha256") or an installed copy lacks
// one of its resource entries. Never fails as such: every failure is a text of the report.
BuiltinSkillSyncReport sync_builtin_skills(AppHandle& app, std::filesystem::path const& agent_home);
// The same with the resource root (`builtin-skills` itself) given.
BuiltinSkillSyncReport sync_builtin_skills_from(std::filesystem::path const& resource_root,
                                                std::filesystem::path const& agent_home,
                                                SkillReplaceSleeper const& sleep = {});

}  // namespace orv
