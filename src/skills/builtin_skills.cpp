/*
 * Brings the installed copies of the built-in skills in line with the program's resources at
 * start-up. One walker serves hashing, checking, copying and flushing, so all four skip the same
 * names and refuse links alike. A sync settles interrupted swaps, hashes the resources, checks the
 * installed copies and stops there if nothing is missing and the recorded digest matches.
 * Otherwise it rebuilds every row in a staging folder, swaps it in, and records the digest last. A
 * failed row does not stop the rows after it.
 */
#include "skills/builtin_skills.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "skills/skill_manifest.h"
#include "support/crypto.h"
#include "support/file_orderings.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kExcludedNames = {".DS_Store",         "README.md",
                                                            "make.sh",           "render_cover.js",
                                                            "render_preview.sh", "libreoffice_recalc.py"};
// The marker holds 64 characters; anything much longer is not ours.
constexpr std::uint64_t kMaxMarkerBytes = 4096;

// Other covers everything that is neither a folder nor a link.
enum class EntryKind { Folder, Other };

// Lists `folder` for the walkers: excluded names skipped, links refused, the kind taken from the listing
// without following anything. `visit` answers a failure to stop the walk.
template <typename Visit>
Status walk_builtin_folder(fs::path const& folder, Visit&& visit) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return fail(os_error_text(error.value()));
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(os_error_text(error.value()));
    auto const& path = it->path();
    // Exclusion comes before the link check, so a link with an excluded name is skipped instead of
    // failing the walk.
    if (is_excluded_builtin_file(path)) continue;
    // symlink_status describes the entry itself, so a link to a folder shows as a link and is
    // never walked into.
    auto const status = it->symlink_status(error);
    if (error) return fail(os_error_text(error.value()));
    if (fs::is_symlink(status)) return fail(std::string(kBuiltinSkillLinkText));
    ORV_TRY(visit(path, fs::is_directory(status) ? EntryKind::Folder : EntryKind::Other));
  }
  // A failed increment moves the iterator to the end, which leaves the loop just as a complete
  // listing does. Without this check a partly read folder would pass for a whole one.
  if (error) return fail(os_error_text(error.value()));
  return ok();
}

Status hash_file(Sha256& hash, fs::path const& path) {
  // O_NOFOLLOW makes the open fail if the file has become a link since it was listed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error_text());
  std::array<char, 65536> buffer{};
  for (;;) {
    auto const got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived; the same read is tried again.
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (got == 0) return ok();
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

// One digest over the rows' installed folder names and titles and over the path and content of
// every collected file. Files are gathered from the whole resource root, so a change in a folder
// that no row names alters the digest too.
Result<std::string> resource_digest(fs::path const& resource_root) {
  std::vector<fs::path> files;
  if (auto collected = collect_builtin_skill_files(resource_root, resource_root, files); !collected) {
    return fail(fmt::format("无法校验内置技能资源：{}", collected.error()));
  }
  // Directory listings come in no fixed order; without the sort the same files could give a
  // different digest on the next start.
  std::ranges::stable_sort(files, path_less);
  Sha256 hash;
  for (auto const& row : kBuiltinSkills) {
    // Hashing the table as well means that a changed title alone leads to a new installation,
    // which rewrites the manifests.
    hash.update(row.dir);
    hash.update(row.title);
  }
  for (auto const& file : files) {
    hash.update(file.generic_string());
    if (auto hashed = hash_file(hash, resource_root / file); !hashed) {
      return fail(fmt::format("无法校验内置技能资源：{}", hashed.error()));
    }
  }
  auto const digest = hash.finish();
  return hex_lower(std::span<std::uint8_t const>(digest));
}

// The first line that begins with "name: " becomes "name: <title>"; every other byte stays as it was.
Result<std::string> rename_manifest(std::string text, std::string_view title) {
  // Walks line by line. In "---\r\nname: old\r\n" the first line ends at 3 and the next starts at
  // 5; that one spans 5 to 14 without its line ending, so with the title PDF its nine characters
  // become "name: PDF" and the "\r\n" stays. A last line without a newline ends at the size of the
  // text, which also ends the loop. The match is at the start of a line, so an indented "name: "
  // is passed over.
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto const next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    auto line_end = end;
    if (end < text.size() && line_end > start && text[line_end - 1] == '\r') --line_end;
    if (std::string_view(text).substr(start, line_end - start).starts_with("name: ")) {
      text.replace(start, line_end - start, fmt::format("name: {}", title));
      return text;
    }
    start = next;
  }
  return fail("内置技能缺少名称");
}

// Every file of the copied tree, then each folder that names them. Each is flushed alone: a flush of the whole
// file system would also wait for every other program's unwritten data, and the start-up waits for this.
Status flush_tree(fs::path const& folder) {
  ORV_TRY(walk_builtin_folder(folder, [](fs::path const& path, EntryKind kind) -> Status {
    if (kind == EntryKind::Folder) return flush_tree(path);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(last_os_error_text());
    return ok();
  }));
  return fsync_directory(folder);
}

// Steps 3 to 7 of one row; the failure is the row's message.
Status install_row(BuiltinSkill const& row, fs::path const& resource, fs::path const& staging, fs::path const& installed,
                   SkillReplaceSleeper const& sleep) {
  // Everything up to the final replace works on the staging folder, so a failure before it leaves
  // the installed copy untouched. The caller removes what is left in staging.
  ORV_TRY(copy_builtin_skill_tree(resource, staging));
  auto const manifest_path = staging / "SKILL.md";
  // A missing, oversized or non-UTF-8 manifest gives the same message.
  auto text = read_file_capped(manifest_path, kMaxSkillManifestBytes);
  if (!text || !is_valid_utf8(*text)) return fail("内置技能缺少 SKILL.md");
  auto renamed = ORV_TRY(rename_manifest(std::move(*text), row.title));
  // The installed manifest now differs from the resource. That does not cause another
  // installation, because the digest covers the resources and the completeness check ignores
  // contents.
  ORV_TRY(write_file_atomic(manifest_path, renamed));
  // The copied files reach the disk before the folder takes the installed name and the marker is written.
  ORV_TRY(flush_tree(staging));
  return replace_skill_dir(staging, installed, sleep);
}

BuiltinSkillSyncReport early_end(std::string text) { return {.failures = {std::move(text)}, .updated = false}; }

}  // namespace

std::optional<std::string_view> builtin_skill_by_dir(std::string_view dir) {
  for (auto const& row : kBuiltinSkills) {
    if (row.dir == dir) return row.title;
  }
  return std::nullopt;
}

bool is_excluded_builtin_file(fs::path const& path) {
  // The name is copied, because the path that filename() returns is gone after this statement and
  // a reference into it would dangle. The comparison is exact, so "readme.md" is not excluded.
  auto const name = path.filename().native();
  return std::ranges::find(kExcludedNames, std::string_view(name)) != kExcludedNames.end();
}

Status collect_builtin_skill_files(fs::path const& root, fs::path const& folder, std::vector<fs::path>& list) {
  return walk_builtin_folder(folder, [&](fs::path const& path, EntryKind kind) -> Status {
    if (kind == EntryKind::Folder) return collect_builtin_skill_files(root, path, list);
    // Paths are kept relative, so the digest does not depend on where the program is installed.
    list.push_back(path.lexically_relative(root));
    return ok();
  });
}

Result<bool> builtin_skill_is_complete(fs::path const& resource, fs::path const& installed) {
  // The walk can stop for two reasons: something is missing from the installed copy, or the
  // resource could not be read. This flag tells them apart, since both reach the walker as a
  // failure.
  bool complete = true;
  auto walked = walk_builtin_folder(resource, [&](fs::path const& path, EntryKind kind) -> Status {
    std::error_code error;
    auto const counterpart = installed / path.filename();
    if (kind == EntryKind::Folder) {
      // An error while looking at the installed side also gives false here, so it counts as
      // missing and leads to a reinstall, not to a failure.
      if (!fs::is_directory(counterpart, error)) {
        complete = false;
        // The empty failure only stops the walk; its text is dropped once the flag is seen.
        return fail("");
      }
      auto const inner = ORV_TRY(builtin_skill_is_complete(path, counterpart));
      if (!inner) {
        complete = false;
        return fail("");
      }
      return ok();
    }
    if (!fs::is_regular_file(counterpart, error)) {
      complete = false;
      return fail("");
    }
    return ok();
  });
  if (!complete) return false;
  // Still complete, so a failure here is a real one from reading the resource, possibly from a
  // nested folder.
  ORV_TRY(std::move(walked));
  return true;
}

Status copy_builtin_skill_tree(fs::path const& resource, fs::path const& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return fail(os_error_text(error.value()));
  return walk_builtin_folder(resource, [&](fs::path const& path, EntryKind kind) -> Status {
    auto const destination = target / path.filename();
    if (kind == EntryKind::Folder) return copy_builtin_skill_tree(path, destination);
    return file_operations().copy_file(path, destination);
  });
}

BuiltinSkillSyncReport sync_builtin_skills(AppHandle& app, fs::path const& agent_home) {
  auto const resources = app.resource_dir();
  if (resources.empty()) {
    recover_skill_folders(AgentHomeLayout(agent_home).skills());  // the start-up tidying runs whatever stops the sync
    return early_end("无法定位随包技能资源：resource folder unknown");
  }
  return sync_builtin_skills_from(resources / kBuiltinSkillsResourceFolder, agent_home);
}

BuiltinSkillSyncReport sync_builtin_skills_from(fs::path const& resource_root, fs::path const& agent_home,
                                                SkillReplaceSleeper const& sleep) {
  auto const skills = AgentHomeLayout(agent_home).skills();
  std::error_code error;
  fs::create_directories(skills, error);
  if (error) return early_end(fmt::format("无法准备技能目录：{}", os_error_text(error.value())));
  // Start-up: a swap cut short by a crash is settled before the installed folders are checked.
  recover_skill_folders(skills);

  auto digest = resource_digest(resource_root);
  if (!digest) return early_end(digest.error());

  bool all_complete = true;
  for (auto const& row : kBuiltinSkills) {
    auto const complete = builtin_skill_is_complete(resource_root / row.name, skills / row.dir);
    // A resource folder that cannot be listed ends the sync here, unless an earlier incomplete row
    // has already left the loop.
    if (!complete) return early_end(fmt::format("无法检查内置技能安装状态：{}", complete.error()));
    if (!*complete) {
      all_complete = false;
      break;
    }
  }

  auto const marker = skills / kBuiltinSkillsMarkerFile;
  auto const recorded = read_file_capped(marker, kMaxMarkerBytes);
  // The marker must equal the digest byte for byte; a missing marker, or one with an added
  // newline, leads to a new installation.
  if (all_complete && recorded && *recorded == *digest) return {};

  BuiltinSkillSyncReport report{.failures = {}, .updated = true};
  // Every row is installed again, even when just one was incomplete.
  for (auto const& row : kBuiltinSkills) {
    auto const resource = resource_root / row.name;
    if (!fs::is_directory(resource, error)) {
      report.failures.push_back(fmt::format("{}：内置技能资源缺失", row.title));
      continue;
    }
    // For the PDF row this is ".orvendale-builtin-pdf.staging", beside the installed folder.
    // Leftovers are removed first, because copying adds and overwrites but deletes nothing, so
    // stale files would end up in the new copy.
    auto const staging = skills / fmt::format(".{}.staging", row.dir);
    (void)remove_skill_tree(staging);
    if (auto installed = install_row(row, resource, staging, skills / row.dir, sleep); !installed) {
      (void)remove_skill_tree(staging);
      report.failures.push_back(fmt::format("{}：{}", row.title, installed.error()));
    }
  }
  // The marker vouches for all rows, so it is written last and only when none failed. After a
  // failure the old one stays, and a changed resource set still mismatches at the next sync.
  if (report.failures.empty()) {
    if (auto written = write_file_atomic(marker, *digest); !written) {
      report.failures.push_back(fmt::format("无法记录内置技能版本标记：{}", written.error()));
    }
  }
  return report;
}

}  // namespace orv
