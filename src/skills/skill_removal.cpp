/*
 * Deletes one installed skill folder, by separate rules for platform and personal skills. Both
 * paths first turn the given SKILL.md path into a folder directly inside the skills folder, then
 * compare the caller's name with the folder's name and with the name its manifest declares.
 * Removing the tree is the last step, so a refused check leaves the folder untouched. The two
 * commands share the locating code and differ in the message table they pass to it.
 */
#include "skills/skill_removal.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent_runtime/runtime_paths.h"
#include "command/command_call.h"
#include "skills/commands.gen.h"
#include "skills/skill_dir_replace.h"
#include "skills/skill_manifest.h"
#include "support/files.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// The texts of one of the two commands, in the order of their checks.
struct RemovalTexts {
  std::string_view no_skills_dir;
  std::string_view no_skill;
  std::string_view not_manifest;
  std::string_view no_parent;
  std::string_view outside;
};

// Filled by position, and every member has the same type, so a swapped pair would compile and show
// the wrong message.
constexpr RemovalTexts kPlatformTexts = {"平台 Skill 目录不存在", "平台 Skill 不存在", "只能卸载平台 Skill",
                                         "平台 Skill 路径无效", "只能卸载 Orvendale 隔离目录中的平台 Skill"};
constexpr RemovalTexts kPersonalTexts = {"个人 Skill 目录不存在", "个人 Skill 不存在", "只能删除个人 Skill",
                                         "个人 Skill 路径无效", "只能删除 Orvendale 隔离目录中的个人 Skill"};

// Steps 1 to 4 of both commands: the canonical skill folder directly inside the canonical skills folder.
Result<fs::path> locate_skill_folder(AppHandle& app, std::string_view path, RemovalTexts const& texts) {
  auto home = resolve_omp_home(app);
  if (!home) return fail(home.error());
  // Both this folder and the caller's path are made canonical, so the comparison below does not
  // depend on how the path was spelled.
  auto skills = canonical_path(*home / "skills");
  if (!skills) return fail(std::string(texts.no_skills_dir));
  auto manifest = canonical_path(fs::path(std::string(trim_unicode_whitespace(path))));
  if (!manifest) return fail(std::string(texts.no_skill));
  // Tests the canonical path, not the text the caller sent.
  if (manifest->filename() != "SKILL.md") return fail(std::string(texts.not_manifest));
  auto const folder = manifest->parent_path();
  if (folder.empty() || folder == *manifest) return fail(std::string(texts.no_parent));
  auto const parent = folder.parent_path();
  // Two paths that each lie inside the other are the same folder, so only direct children pass.
  // For skills/a/b/SKILL.md the parent is skills/a, which does not contain skills. For /SKILL.md
  // the folder is its own parent, which is refused too.
  if (parent.empty() || parent == folder || !path_inside(parent, *skills) || !path_inside(*skills, parent)) {
    return fail(std::string(texts.outside));
  }
  return folder;
}

// lstat does not follow links, so a link to a regular file answers false, as does a missing path.
bool holds_regular_file(fs::path const& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Accepts two folder forms. "orvendale-market-abc_1" yields the id "abc_1", which must be well
// formed, equal `marketplace_id` when one is given, and come with the digest file, whose content
// is not read. A market folder that fails this falls through to the last comparison, which it
// cannot pass because the prefixes differ.
bool is_platform_folder(fs::path const& folder, std::string_view name, std::optional<std::string> const& marketplace_id) {
  auto const folder_name = folder.filename().string();
  if (!is_valid_utf8(folder_name)) return false;
  if (folder_name.starts_with("orvendale-market-")) {
    auto const id = std::string_view(folder_name).substr(std::string_view("orvendale-market-").size());
    if (is_valid_marketplace_skill_id(id) && (!marketplace_id || *marketplace_id == id) &&
        holds_regular_file(folder / ".orvendale-market-sha256")) {
      return true;
    }
  }
  return folder_name == fmt::format("orvendale-public-{}", name);
}

}  // namespace

bool is_valid_marketplace_skill_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Explicit ranges keep the test independent of the locale and well defined for negative char
  // values.
  return std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

Status uninstall_platform_skill(AppHandle& app, std::string_view path, std::string_view name,
                                std::optional<std::string> const& marketplace_id) {
  auto folder = locate_skill_folder(app, path, kPlatformTexts);
  if (!folder) return fail(folder.error());
  auto declared = validate_skill_folder(*folder);
  if (!declared) return fail(declared.error());
  // The declared name has to match before the folder test, because the "orvendale-public-" form is
  // built from `name`.
  if (*declared != name) return fail(std::string(kPlatformTexts.outside));
  if (!is_platform_folder(*folder, name, marketplace_id)) return fail("不能卸载个人、内置或项目 Skill");
  if (auto removed = remove_skill_tree(*folder); !removed) return fail(fmt::format("卸载平台 Skill 失败：{}", removed.error()));
  return ok();
}

Status delete_personal_skill(AppHandle& app, std::string_view path, std::string_view name) {
  auto folder = locate_skill_folder(app, path, kPersonalTexts);
  if (!folder) return fail(folder.error());
  auto const folder_name = folder->filename().string();
  // These checks need only the folder's name, so they run before the manifest is read. Reserved
  // names are refused even when `name` matches them: "orvendale-public-notes" fails although
  // folder and argument agree.
  if (!is_valid_utf8(folder_name) || folder_name != name || folder_name.starts_with("orvendale-") ||
      folder_name == "github-workflow") {
    return fail("不能删除内置、市场或连接器 Skill");
  }
  auto declared = validate_skill_folder(*folder);
  if (!declared) return fail(declared.error());
  // From here the folder, the argument and the manifest all carry the same name.
  if (*declared != name) return fail("个人 Skill 名称与路径不匹配");
  if (auto removed = remove_skill_tree(*folder); !removed) return fail(fmt::format("删除个人 Skill 失败：{}", removed.error()));
  return ok();
}

// The two command functions only unpack arguments and wrap the status; the rules live in the
// functions they call, so direct callers get the same checks.
Result<OrderedJson> uninstall_platform_skill_command(CommandCall& call, UninstallPlatformSkillArgs& args) {
  return unit_reply(uninstall_platform_skill(call.app(), args.path, args.name, args.marketplace_id));
}

Result<OrderedJson> delete_personal_skill_command(CommandCall& call, DeletePersonalSkillArgs& args) {
  return unit_reply(delete_personal_skill(call.app(), args.path, args.name));
}

}  // namespace orv
