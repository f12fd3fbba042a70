/*
 * Copies personal skills from the legacy skills folder into the agent home's skills folder, under
 * one lock and at most until a run without problems writes the marker. The run filters the legacy
 * entries, validates each remaining skill, then copies it to a staging folder beside its target
 * and renames it into place. Entries that are no candidates are skipped silently, while a skill
 * that fails a check or the copy becomes a reported problem and the loop goes on. One problem is
 * enough to withhold the marker, so the next call scans again.
 */
#include "skills/legacy_skill_migration.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "skills/personal_skill_install.h"
#include "skills/skill_dir_replace.h"
#include "skills/skill_manifest.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Held for the whole run, because staging names are fixed per skill: two runs at once would clear
// each other's half-filled staging folders.
std::mutex migration_mutex;

// Uses lstat, so a link whose target is gone still counts as present, where fs::exists would say
// it is absent.
bool entry_present(fs::path const& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// Whether a folder of the destination declares `name` in its SKILL.md.
bool skill_name_taken(fs::path const& destination, std::string_view name) {
  // A destination that cannot be opened counts as holding no skill of that name.
  std::error_code error;
  fs::directory_iterator listing(destination, error);
  if (error) return false;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (skill_folder_has_name(it->path(), name)) return true;
  }
  return false;
}

// Success also covers a target that exists by the time the copy is done: the copy is then thrown
// away and the existing skill stays. The counters start at zero here, so the size and file limits
// apply to each skill separately.
Status copy_legacy_skill(fs::path const& source, fs::path const& target, fs::path const& staging) {
  if (entry_present(staging)) {
    if (auto cleared = remove_skill_tree(staging); !cleared) {
      return fail(fmt::format("无法清理旧迁移临时目录：{}", cleared.error()));
    }
  }
  Status result = ok();
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::error_code error;
  if (auto copied = copy_skill_tree_checked(source, staging, files, bytes); !copied) {
    result = copied;
  } else if (!fs::exists(target, error)) {
    if (auto flushed = flush_skill_folder(staging); !flushed) {
      result = fail(fmt::format("无法写入 OMP Skill 目录：{}", flushed.error()));
    } else if (auto renamed = rename_skill_folder_no_replace(staging, target); !renamed) {
      // Something took the name meanwhile: that skill wins, as it does before the copy.
      if (!entry_present(target)) result = fail(fmt::format("无法写入 OMP Skill 目录：{}", renamed.error()));
    }
  }
  (void)remove_skill_tree(staging);
  return result;
}

std::vector<SkillMigrationProblem> run_migration(DataFolderLayout const& data_folder) {
  std::vector<SkillMigrationProblem> problems;
  auto const marker = data_folder.legacy_skill_migration_marker();
  std::error_code error;
  if (fs::is_regular_file(marker, error)) return problems;
  auto const legacy = data_folder.legacy_codex_skills();
  // Follows links, so a legacy folder that is itself a link to a folder is accepted. A missing one
  // ends the run without a marker, so later calls look again.
  auto const legacy_status = fs::status(legacy, error);
  if (error || !fs::exists(legacy_status)) return problems;
  if (!fs::is_directory(legacy_status)) {
    problems.push_back({legacy, "旧版个人 Skill 目录不是文件夹，未执行自动迁移"});
    return problems;
  }
  auto const destination = data_folder.agent_skills();
  fs::create_directories(destination, error);
  if (error) {
    problems.push_back({destination, fmt::format("无法创建 OMP Skill 目录：{}", os_error_text(error.value()))});
    return problems;
  }
  fs::directory_iterator listing(legacy, error);
  if (error) {
    problems.push_back({legacy, fmt::format("无法读取旧版个人 Skill：{}", os_error_text(error.value()))});
    return problems;
  }
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      problems.push_back({legacy, fmt::format("旧版 Skill 目录项读取失败：{}", os_error_text(error.value()))});
      break;  // a failed step of the listing cannot be resumed
    }
    auto const& entry = it->path();
    auto const name = entry.filename().string();
    if (!is_valid_utf8(name)) continue;
    // None of these skips is a problem, so they do not hold back the marker. The last three tests
    // match is_reserved_personal_skill_name and have to change together with it.
    if (name.starts_with('.') || name.starts_with("orvendale-") || name == "dws" || name == "github-workflow") continue;
    std::error_code entry_error;
    // Does not follow links: a link to a skill folder is not a directory here and is skipped.
    auto const status = it->symlink_status(entry_error);
    if (entry_error) {
      problems.push_back({legacy, fmt::format("旧版 Skill 目录项读取失败：{}", os_error_text(entry_error.value()))});
      continue;
    }
    if (!fs::is_directory(status)) continue;
    bool const has_manifest = fs::exists(entry / "SKILL.md", entry_error);
    if (entry_error) {
      problems.push_back({entry, fmt::format("无法检查旧版 Skill 清单：{}", os_error_text(entry_error.value()))});
      continue;
    }
    if (!has_manifest) continue;
    auto declared = validate_skill_folder(entry);
    if (!declared) {
      problems.push_back({entry, fmt::format("旧版个人 Skill 校验失败，已保留原文件：{}", declared.error())});
      continue;
    }
    // The target takes the folder name, so a folder `notes` declaring `my-notes` is reported
    // rather than installed under a name that differs from its manifest.
    if (*declared != name) {
      problems.push_back({entry, "旧版个人 Skill 的目录名与技能名称不一致，已保留原文件"});
      continue;
    }
    auto const target = destination / name;
    if (fs::exists(target, entry_error) || skill_name_taken(destination, name)) continue;
    // Lies inside the destination so that the final rename stays within one folder; `notes` gives
    // `.codex-migration-notes.staging`.
    auto const staging = destination / fmt::format(".codex-migration-{}.staging", name);
    if (auto copied = copy_legacy_skill(entry, target, staging); !copied) {
      problems.push_back({entry, fmt::format("旧版个人 Skill 自动迁移失败，已保留原文件：{}", copied.error())});
    }
  }
  // After a run with problems, the skills that did get copied are skipped next time by the target
  // test above, so only the others are tried again.
  if (problems.empty()) {
    if (auto written = write_file_atomic(marker, kLegacySkillMigrationMarkerText); !written) {
      problems.push_back({marker, fmt::format("无法记录 Skill 迁移状态：{}", written.error())});
    }
  }
  return problems;
}

}  // namespace

std::vector<SkillMigrationProblem> migrate_legacy_personal_skills(AppHandle& app) {
  // A run that ends by an exception releases the lock with it, so a later run is never blocked.
  std::lock_guard lock(migration_mutex);
  auto const data_folder = DataFolderLayout::of(app);
  // Without a data folder there is no usable place for the marker or the skills, so nothing on
  // disk is touched.
  if (!data_folder.resolved()) {
    return {{data_folder.legacy_codex_skills(), "无法定位应用数据目录：application data folder unknown"}};
  }
  return run_migration(data_folder);
}

}  // namespace orv
