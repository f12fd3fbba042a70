#include "workspace/reference_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "command/args_decoder.h"
#include "command/command_call.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "workspace/commands.gen.h"
#include "workspace/reference_limits.h"
#include "workspace/staged_write.h"

namespace orv {

namespace {

constexpr std::string_view kUnsupportedFormatText = "暂不支持该参考文件格式，视频、音频和其他二进制文件不会导入";
constexpr int kFreeNameFirst = 2;
constexpr int kFreeNameLast = 999;

// The text after the last dot of a file name; none without a dot or when the only dot starts the name.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(std::string const& name) {
  auto const dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool allowed_extension(std::string_view extension) {
  auto const lower = ascii_lowercase(extension);
  return std::ranges::find(kReferenceImportExtensions, lower) != kReferenceImportExtensions.end();
}

// One lock per canonical project: two imports into it would otherwise pick the same free name. Locks of
// projects nobody imports into any more are dropped.
std::shared_ptr<std::mutex> project_import_lock(std::string const& project) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mutex);
  std::erase_if(locks, [](auto const& entry) { return entry.second.expired(); });
  auto& slot = locks[project];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  return created;
}

Status references_dir_failure() { return fail(fmt::format("无法创建参考资料目录：{}", last_os_error_text())); }

// Makes (when missing) and opens the folder `name` of the folder open at `parent`, never through a link: a
// cloned project whose .orvendale is a link must not receive copies wherever that points.
Result<UniqueFd> make_and_open_folder(int parent, char const* name) {
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return fail(references_dir_failure().error());
  UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return fail(references_dir_failure().error());
  return folder;
}

Result<UniqueFd> open_references_dir(fs::path const& project) {
  UniqueFd project_fd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!project_fd.valid()) return fail(references_dir_failure().error());
  auto meta = ORV_TRY(make_and_open_folder(project_fd.get(), std::string(kReferenceMetaDirName).c_str()));
  return make_and_open_folder(meta.get(), std::string(kReferencesDirName).c_str());
}

bool name_taken(int folder, std::string const& name) {
  struct stat info {};
  // Links followed: any failure to examine the name leaves it free.
  return ::fstatat(folder, name.c_str(), &info, 0) == 0;
}

// The first free name of name, stem-2.ext … stem-999.ext; then stem-<pid>, which must not exist either.
Result<std::string> choose_target_name(int folder, std::string const& name) {
  if (!name_taken(folder, name)) return name;
  auto const parts = split_name(name);
  for (int n = kFreeNameFirst; n <= kFreeNameLast; ++n) {
    auto candidate = parts.extension ? fmt::format("{}-{}.{}", parts.stem, n, *parts.extension)
                                     : fmt::format("{}-{}", parts.stem, n);
    if (!name_taken(folder, candidate)) return candidate;
  }
  auto last = fmt::format("{}-{}", parts.stem, ::getpid());
  struct stat info {};
  // Replacing it would put an earlier import's copy in the way of this call's clean-up.
  if (::fstatat(folder, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return fail(os_error_text(EEXIST));
  return last;
}

// Checks one source and answers its file name.
Result<std::string> checked_source_name(std::string const& source) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return fail(fmt::format("参考文件不可用：{}", last_os_error_text()));
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return fail("只能导入普通文件，暂不支持文件夹或符号链接");
  auto const size = static_cast<std::uint64_t>(info.st_size);
  fs::path const path(source);
  auto const name = path.filename().native();
  auto const extension = split_name(name).extension;
  if (!extension || !is_valid_utf8(*extension) || !allowed_extension(*extension)) {
    return fail(std::string(kUnsupportedFormatText));
  }
  auto const limit = reference_size_limit(path);
  bool const valid_name = is_valid_utf8(name);
  if (size > limit.bytes) return fail(fmt::format("{} 超过 {}", valid_name ? name : "参考文件", limit.label));
  if (!valid_name) return fail("参考文件名称无效");
  return name;
}

}  // namespace

Result<std::vector<std::string>> import_reference_sources(std::string const& workspace,
                                                          std::vector<std::string> const& sources) {
  if (sources.empty()) return std::vector<std::string>{};
  if (sources.size() > kReferenceImportMaxSources) {
    return fail(fmt::format("一次最多导入 {} 个参考文件", kReferenceImportMaxSources));
  }
  auto project = canonical_path(fs::path(workspace));
  if (!project) return fail(fmt::format("项目目录不可用：{}", project.error()));
  struct stat project_info {};
  if (::stat(project->c_str(), &project_info) != 0 || !S_ISDIR(project_info.st_mode)) return fail("项目目录不可用");

  // Held from the first name choice to the last copy.
  auto const lock = project_import_lock(project->native());
  std::lock_guard guard(*lock);
  auto const references_fd = ORV_TRY(open_references_dir(*project));
  auto const references = *project / kReferenceMetaDirName / kReferencesDirName;

  std::vector<std::string> copied;
  std::vector<std::string> result;
  auto import_one = [&](std::string const& source) -> Status {
    auto const name = ORV_TRY(checked_source_name(source));
    auto target = choose_target_name(references_fd.get(), name);
    if (!target) return fail(fmt::format("导入 {} 失败：{}", name, target.error()));
    auto written = copy_file_staged(fs::path(source), references / *target);
    if (!written) return fail(fmt::format("导入 {} 失败：{}", name, written.error()));
    copied.push_back(*target);
    auto relative = fmt::format("{}/{}/{}", kReferenceMetaDirName, kReferencesDirName, *target);
    std::ranges::replace(relative, '\\', '/');
    result.push_back(std::move(relative));
    return ok();
  };
  for (auto const& source : sources) {
    auto imported = import_one(source);
    if (imported) continue;
    // All or nothing: this call's copies go; the folders and earlier imports stay.
    for (auto const& name : copied) (void)::unlinkat(references_fd.get(), name.c_str(), 0);
    return fail(std::move(imported.error()));
  }
  return result;
}

Result<OrderedJson> import_reference_files_command(CommandCall&, ImportReferenceFilesArgs& args) {
  auto outcome = run_blocking<Result<std::vector<std::string>>>(
      [workspace = std::move(args.workspace), sources = std::move(args.sources)]() -> Result<Result<std::vector<std::string>>> {
        return import_reference_sources(workspace, sources);
      });
  if (!outcome) return fail("参考文件后台任务异常：" + outcome.error());
  return Json(ORV_TRY(std::move(*outcome)));
}

}  // namespace orv
