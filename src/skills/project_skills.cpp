/*
 * Gathers skill folders from a fixed list of roots below a workspace into one list, with a single
 * cap shared by all the roots. An absent root is skipped, while a root of the wrong kind or a
 * listing error ends the scan. The caller therefore gets a complete list or an error text, never a
 * partial list.
 */
#include "skills/project_skills.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "support/os_error.h"

namespace orv {

namespace fs = std::filesystem;

Result<std::vector<fs::path>> scan_project_skills(fs::path const& workspace) {
  std::vector<fs::path> found;
  auto const add = [&](fs::path path) -> Status {
    // Tested before the push: the 64th folder is accepted and a 65th fails the whole scan.
    if (found.size() >= kMaxProjectSkills) return fail(fmt::format("项目 Skill 不能超过 {} 个", kMaxProjectSkills));
    found.push_back(std::move(path));
    return ok();
  };
  for (auto const relative : kProjectSkillRoots) {
    auto const root = workspace / relative;
    struct stat info{};
    if (::stat(root.c_str(), &info) != 0) continue;  // missing, or a link that points nowhere
    // Looks at the entry itself this time: a root that is a link to a real folder passed stat
    // above, but fails the S_ISDIR test below.
    if (::lstat(root.c_str(), &info) != 0) return fail(last_os_error_text());
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("项目 Skill 目录 {} 类型不安全", relative));
    if (::stat((root / "SKILL.md").c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      ORV_TRY(add(root));
      continue;
    }
    std::error_code error;
    fs::directory_iterator listing(root, error);
    if (error) return fail(os_error_text(error.value()));
    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      auto const kind = it->symlink_status(error);
      if (error) return fail(os_error_text(error.value()));
      if (kind.type() != fs::file_type::directory) continue;
      struct stat manifest{};
      if (::lstat((it->path() / "SKILL.md").c_str(), &manifest) != 0 || S_ISDIR(manifest.st_mode) ||
          S_ISLNK(manifest.st_mode)) {
        continue;
      }
      ORV_TRY(add(it->path()));
    }
    // A failed increment can end the loop by itself, so the error is read again here.
    if (error) return fail(os_error_text(error.value()));
  }
  return found;
}

}  // namespace orv
