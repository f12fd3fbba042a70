#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "skills/skill_records.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::string_view kCapabilityTypeMarkerFile = ".orvendale-capability-type";
inline constexpr std::string_view kSkillInstallCancelledText = "Skill 安装已取消";

// The reply of the two install commands: the skill's name and its installed folder.
struct InstalledSkillResult {
  std::string name;
  std::string path;
};
OrderedJson to_json(InstalledSkillResult const& result);

// Writes the type's text, without a line end, as ".orvendale-capability-type" in `folder`.
Status write_capability_type_marker(std::filesystem::path const& folder, PersonalCapabilityType type);

// Whether a personal skill may not take `name`: names of the connectors ("github-workflow", "dws") and every
// "orvendale-..." name, which the built-in and marketplace installs own.
bool is_reserved_personal_skill_name(std::string_view name);

// Copies the tree below `source` into `target` (created first), in listing order, refusing links, counting
// files and bytes into the caller's counters: at most 1000 files, 512 KiB each, 50 MiB in all. Every folder
// and file is opened without following links, and a file is copied from its descriptor only when it is a
// regular file no larger than its listed size.
Status copy_skill_tree_checked(std::filesystem::path const& source, std::filesystem::path const& target,
                               std::size_t& files, std::uint64_t& bytes);
// Renames the prepared folder `from` onto `to` unless something exists there (RENAME_NOREPLACE; on a file
// system without it, a check and then a rename). Fails with the system's text.
Status rename_skill_folder_no_replace(std::filesystem::path const& from, std::filesystem::path const& to);
// Flushes the file system holding `folder`, so that a copy is on disk before it is renamed into place.
Status flush_skill_folder(std::filesystem::path const& folder);
// Tests only: called with each source file's path just before it is opened for copying.
void set_skill_copy_hook_for_testing(std::function<void(std::filesystem::path const&)> hook);

// Validates `folder`, copies it into a hidden ".upload-<name>-<pid>-<ms>" folder of `skills_dir`, writes the
// capability marker and renames the copy to `skills_dir`/<name>; an existing skill of that name is never
// replaced. Every failure removes the staging folder. `cancel` is read before the checks and before the
// rename.
Result<InstalledSkillResult> install_personal_skill_folder(std::filesystem::path const& skills_dir,
                                                           std::filesystem::path const& folder,
                                                           std::uint64_t install_ms, PersonalCapabilityType type,
                                                           std::atomic<bool> const* cancel);

// The job of `install_skill`: a folder, or a .zip unpacked into ".import-<pid>-<ms>" first.
Result<InstalledSkillResult> install_skill_job(AppHandle& app, std::string_view source_path,
                                               PersonalCapabilityType type);

// The trimmed relative path of a generated skill: not empty, no root or drive prefix, no "..", no "\".
Result<std::string> validate_generated_skill_path(std::string_view relative_path);
// The job of `install_generated_skill`, with the canonical skill folder in the task workspace.
Result<InstalledSkillResult> install_generated_skill_job(AppHandle& app, std::filesystem::path const& skill_folder,
                                                         PersonalCapabilityType type, std::atomic<bool> const& cancel);

}  // namespace orv
