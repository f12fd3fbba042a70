/*
 * Installs a personal skill from a folder or a .zip archive into the agent home's skills folder.
 * Both jobs end in install_checked_skill_folder, which validates the manifest and name, fills a
 * hidden staging folder, adds the type marker, flushes, and renames the folder to the skill's
 * declared name without replacing anything. Copies walk the source through directory descriptors,
 * refuse links and hold the tree to fixed limits; the legacy migration uses the same copy, flush
 * and rename. A cancel flag is looked at only before the checks and after staging, so a running
 * copy is not interrupted.
 */
#include "skills/personal_skill_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "skills/skill_dir_replace.h"
#include "skills/skill_manifest.h"
#include "skills/skill_zip_import.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// A value equal to a limit still passes. The total can be reached long before the file count: 100
// files of the full 512 KB make exactly 50 MB, and one more byte is refused.
constexpr std::size_t kMaxCopyFiles = 1000;
constexpr std::uint64_t kMaxCopyFileBytes = 524288;
constexpr std::uint64_t kMaxCopyTotalBytes = 52428800;
constexpr std::string_view kLinkRefused = "Skill 中不能包含符号链接";
// copy_folder leaves marker files out of the file count. If this name were not one of them, an
// installed skill with 1000 files could not be copied again, because its marker would be file
// 1001.
static_assert(is_skill_marker_file(kCapabilityTypeMarkerFile));

std::mutex copy_hook_mutex;
std::function<void(fs::path const&)> copy_hook;

// The hook is copied under the lock and called after its release, so a hook that replaces itself
// through set_skill_copy_hook_for_testing does not deadlock.
void run_copy_hook(fs::path const& path) {
  std::function<void(fs::path const&)> hook;
  {
    std::lock_guard lock(copy_hook_mutex);
    hook = copy_hook;
  }
  if (hook) hook(path);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A clock set before 1970 gives 0 instead of a negative count wrapped to a huge number.
std::uint64_t now_ms() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Copies one file that copy_folder has already listed and counted. `listed_size` is the size
// charged to the limits, so the copy must never exceed it, even when the file changes between the
// listing and the read.
Status copy_file_checked(int source_dir, char const* name, fs::path const& source_path, fs::path const& target,
                         std::uint64_t listed_size) {
  run_copy_hook(source_path);
  // Opened relative to the folder's descriptor, so a swapped parent path cannot redirect it.
  // O_NOFOLLOW turns an entry that became a link into ELOOP, and O_NONBLOCK keeps a FIFO without a
  // writer from blocking the open; the regular-file test below then refuses it.
  UniqueFd in(::openat(source_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) {
    if (errno == ELOOP) return fail(std::string(kLinkRefused));
    return fail(fmt::format("复制 Skill 文件失败：{}", last_os_error_text()));
  }
  struct stat info{};
  if (::fstat(in.get(), &info) != 0) return fail(fmt::format("复制 Skill 文件失败：{}", last_os_error_text()));
  // Checked on the open descriptor, not the name. A file listed with 100 bytes fails here at 101,
  // while one that shrank to 90 is copied as it is.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > listed_size) {
    return fail(fmt::format("复制 Skill 文件失败：{} 在复制时被更改", utf8_lossy(source_path.string())));
  }
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(fmt::format("复制 Skill 文件失败：{}", last_os_error_text()));
  // Set on the descriptor, past the umask: a script the skill tells the agent to run stays runnable.
  if (::fchmod(out.get(), skill_file_mode(info.st_mode)) != 0) {
    return fail(fmt::format("复制 Skill 文件失败：{}", last_os_error_text()));
  }
  std::array<char, 65536> buffer{};
  std::uint64_t copied = 0;
  for (;;) {
    auto const got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("复制 Skill 文件失败：{}", last_os_error_text()));
    }
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    // A file that grows while it is read gets no further than its listed size.
    if (copied > listed_size) {
      return fail(fmt::format("复制 Skill 文件失败：{} 在复制时被更改", utf8_lossy(source_path.string())));
    }
    if (auto written = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written) {
      return fail(fmt::format("复制 Skill 文件失败：{}", written.error()));
    }
  }
  return ok();
}

// Recursive walk that owns `source_dir`. `files` and `bytes` are shared by all levels, so the
// limits hold for the whole tree, not for each folder. A failure leaves the target partly filled;
// the callers remove their staging folder.
Status copy_folder(UniqueFd source_dir, fs::path const& source_path, fs::path const& target, std::size_t& files,
                   std::uint64_t& bytes, bool at_root) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return fail(fmt::format("无法创建安装目录：{}", os_error_text(error.value())));
  // The listing takes over the descriptor it is given and closes it at the end, so it gets a
  // duplicate and `source_dir` stays usable for fstatat and openat.
  int const listing_fd = ::dup(source_dir.get());
  std::unique_ptr<DIR, DirCloser> listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
  if (!listing) {
    // Saved first, because close may overwrite errno. When fdopendir fails it has not taken the
    // descriptor, so it is closed by hand.
    auto const text = last_os_error_text();
    if (listing_fd >= 0) ::close(listing_fd);
    return fail(fmt::format("无法读取 Skill 文件夹：{}", text));
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_os_error_text());
      break;
    }
    std::string_view const name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info{};
    if (::fstatat(source_dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error_text());
    auto const source_entry = source_path / name;
    if (S_ISLNK(info.st_mode)) return fail(std::string(kLinkRefused));
    if (S_ISDIR(info.st_mode)) {
      UniqueFd inner(::openat(source_dir.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) {
        // Either error can mean that the entry listed as a folder has since been replaced by a
        // link.
        if (errno == ELOOP || errno == ENOTDIR) return fail(std::string(kLinkRefused));
        return fail(fmt::format("无法读取 Skill 文件夹：{}", last_os_error_text()));
      }
      ORV_TRY(copy_folder(std::move(inner), source_entry, target / name, files, bytes, false));
      continue;
    }
    auto const size = static_cast<std::uint64_t>(info.st_size);
    // A marker of an installed copy is copied (and then rewritten) but is not the skill's own file.
    if (!(at_root && S_ISREG(info.st_mode) && is_skill_marker_file(name))) ++files;
    // All limits are tested on the listed size before the file is opened, so a file that breaks
    // one is not written at all. Folders add nothing to either counter.
    if (size > kMaxCopyFileBytes) return fail(fmt::format("Skill 单个资源不能超过 {}KB", kMaxCopyFileBytes / 1024));
    bytes += size;
    if (files > kMaxCopyFiles) return fail(fmt::format("Skill 文件不能超过 {} 个", kMaxCopyFiles));
    if (bytes > kMaxCopyTotalBytes) return fail("Skill 总大小不能超过 50MB");
    ORV_TRY(copy_file_checked(source_dir.get(), entry->d_name, source_entry, target / name, size));
  }
  return ok();
}

}  // namespace

// The kernel refuses an existing `to` in the same step as the rename. A plain rename would
// silently replace an empty folder there.
Status rename_skill_folder_no_replace(fs::path const& from, fs::path const& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  // These two errors mean the flag is not supported; any other one, such as EEXIST, is the real
  // answer and is returned.
  if (errno != EINVAL && errno != ENOSYS) return fail(last_os_error_text());
  // File systems without RENAME_NOREPLACE: check, then rename.
  struct stat info{};
  if (::lstat(to.c_str(), &info) == 0) return fail(os_error_text(EEXIST));
  return file_operations().rename(from, to);
}

// syncfs writes out the whole file system holding the folder, so one call covers every nested
// file, but it also waits for unrelated pending data.
Status flush_skill_folder(fs::path const& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return fail(last_os_error_text());
  return ok();
}

namespace {

// A null pointer means the install cannot be cancelled, as in install_skill_job.
bool cancelled(std::atomic<bool> const* cancel) { return cancel != nullptr && cancel->load(); }

// How the skill's files reach the staging folder: copied from a folder the user owns, or moved from the
// folder this install unpacked an archive into (its own files, already held to the same limits, on the same
// file system), which spares writing every byte a second time.
enum class SkillStagingSource { Copy, MoveUnpacked };

// Leaves the staging folder behind on failure; install_checked_skill_folder removes it.
Result<InstalledSkillResult> stage_and_rename(fs::path const& skills_dir, fs::path const& folder, std::string const& name,
                                              fs::path const& staging, PersonalCapabilityType type,
                                              std::atomic<bool> const* cancel, SkillStagingSource source) {
  if (source == SkillStagingSource::MoveUnpacked) {
    if (auto moved = file_operations().rename(folder, staging); !moved) {
      return fail(fmt::format("安装 Skill 失败：{}", moved.error()));
    }
  } else {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    ORV_TRY(copy_skill_tree_checked(folder, staging, files, bytes));
  }
  // Written after the copy so that it replaces a marker brought along from an installed skill, and
  // before the rename so that the skill never appears under its name without its type.
  ORV_TRY(write_capability_type_marker(staging, type));
  // The last look at the flag: a cancel that arrives later has no effect and the install
  // completes.
  if (cancelled(cancel)) return fail(std::string(kSkillInstallCancelledText));
  // The files (copied, or unpacked and moved: neither was flushed one by one) are on disk before the folder
  // takes the skill's name, so after a power cut the skill is whole or not there.
  if (auto flushed = flush_skill_folder(staging); !flushed) return fail(fmt::format("安装 Skill 失败：{}", flushed.error()));
  auto const target = skills_dir / name;
  // Fails if the name was taken after the check in install_checked_skill_folder; the existing
  // entry is left alone.
  if (auto renamed = rename_skill_folder_no_replace(staging, target); !renamed) {
    return fail(fmt::format("安装 Skill 失败：{}", renamed.error()));
  }
  // The path is text for the reply: bytes that are not UTF-8 are replaced, so it need not open the
  // folder again.
  return InstalledSkillResult{name, utf8_lossy(target.string())};
}

Result<fs::path> prepare_skills_dir(fs::path skills_dir) {
  std::error_code error;
  fs::create_directories(skills_dir, error);
  if (error) return fail(fmt::format("无法创建个人 Skill 目录：{}", os_error_text(error.value())));
  return skills_dir;
}

// Matches a whole path part such as the `C:` in `C:/skills/a`.
bool is_drive_prefix(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

OrderedJson to_json(InstalledSkillResult const& result) {
  OrderedJson out = OrderedJson::object();
  out["name"] = result.name;
  out["path"] = result.path;
  return out;
}

Status write_capability_type_marker(fs::path const& folder, PersonalCapabilityType type) {
  if (auto written = write_file_atomic(folder / kCapabilityTypeMarkerFile, personal_capability_type_text(type)); !written) {
    return fail(fmt::format("无法保存个人能力类型：{}", written.error()));
  }
  return ok();
}

// The legacy migration repeats these three tests in its own filter, so a new reserved name belongs
// in both places.
bool is_reserved_personal_skill_name(std::string_view name) {
  return name.starts_with("orvendale-") || name == "github-workflow" || name == "dws";
}

void set_skill_copy_hook_for_testing(std::function<void(fs::path const&)> hook) {
  std::lock_guard lock(copy_hook_mutex);
  copy_hook = std::move(hook);
}

// `source` itself may be a link, since it is opened without O_NOFOLLOW; only links inside the tree
// are refused. The counters are added to, not reset, so callers pass them in as zero.
Status copy_skill_tree_checked(fs::path const& source, fs::path const& target, std::size_t& files, std::uint64_t& bytes) {
  UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    // Kept before create_directories, which may change errno. If creating the target fails too,
    // that error is the one reported.
    auto const text = last_os_error_text();
    std::error_code error;
    fs::create_directories(target, error);
    if (error) return fail(fmt::format("无法创建安装目录：{}", os_error_text(error.value())));
    return fail(fmt::format("无法读取 Skill 文件夹：{}", text));
  }
  return copy_folder(std::move(root), source, target, files, bytes, true);
}

namespace {

// Every check here runs before anything is staged, so a refused skill leaves no new files of its
// own in the skills folder.
Result<InstalledSkillResult> install_checked_skill_folder(fs::path const& skills_dir, fs::path const& folder,
                                                          std::uint64_t install_ms, PersonalCapabilityType type,
                                                          std::atomic<bool> const* cancel, SkillStagingSource source) {
  if (cancelled(cancel)) return fail(std::string(kSkillInstallCancelledText));
  auto name = ORV_TRY(validate_skill_folder(folder));
  ORV_TRY(read_skill_manifest_text(folder, false));
  // The connectors and the built-in and marketplace installs own these names; a personal skill that took one
  // would be overwritten, deleted or made unremovable by them.
  if (is_reserved_personal_skill_name(name)) {
    return fail(fmt::format("个人 Skill 名称“{}”为系统保留，请修改 SKILL.md 中的 name", name));
  }
  struct stat info{};
  // lstat also sees a dangling link, which would occupy the name just as a folder does.
  if (::lstat((skills_dir / name).c_str(), &info) == 0) {
    return fail(fmt::format("个人 Skill“{}”已存在，请先移除旧版本", name));
  }
  // Sits beside the target so that the rename stays within one folder. The process id and time
  // keep installs apart: `notes` in process 4321 at 1700000000000 gives
  // `.upload-notes-4321-1700000000000`.
  auto const staging = skills_dir / fmt::format(".upload-{}-{}-{}", name, ::getpid(), install_ms);
  auto installed = stage_and_rename(skills_dir, folder, name, staging, type, cancel, source);
  // After success the staging folder has become the skill itself, so it is removed only on
  // failure.
  if (!installed) (void)remove_skill_tree(staging);
  return installed;
}

}  // namespace

Result<InstalledSkillResult> install_personal_skill_folder(fs::path const& skills_dir, fs::path const& folder,
                                                           std::uint64_t install_ms, PersonalCapabilityType type,
                                                           std::atomic<bool> const* cancel) {
  return install_checked_skill_folder(skills_dir, folder, install_ms, type, cancel, SkillStagingSource::Copy);
}

Result<InstalledSkillResult> install_skill_job(AppHandle& app, std::string_view source_path, PersonalCapabilityType type) {
  auto source = canonical_path(fs::path(std::string(trim_unicode_whitespace(source_path))));
  if (!source) return fail("所选 Skill 文件夹或压缩包不存在");
  auto skills_dir = ORV_TRY(prepare_skills_dir(DataFolderLayout::of(app).agent_skills()));
  auto const install_ms = now_ms();
  // Inside the skills folder, so the unpacked files can be moved into staging by a rename. It is
  // used only for archives.
  auto const unpack = skills_dir / fmt::format(".import-{}-{}", ::getpid(), install_ms);

  std::error_code error;
  if (fs::is_directory(*source, error)) {
    return install_personal_skill_folder(skills_dir, *source, install_ms, type, nullptr);
  }
  // Compared in lower case, so `.ZIP` is accepted too.
  if (ascii_lowercase(source->extension().string()) != ".zip") {
    return fail("请选择包含 SKILL.md 的文件夹或 .zip 压缩包");
  }
  auto root = import_skill_zip(*source, unpack);
  if (!root) {
    (void)remove_skill_tree(unpack);
    return fail(root.error());
  }
  // The skill's root folder is moved out of the unpack folder, and the removal that follows clears
  // whatever remains, whether or not the install succeeded.
  auto installed =
      install_checked_skill_folder(skills_dir, *root, install_ms, type, nullptr, SkillStagingSource::MoveUnpacked);
  (void)remove_skill_tree(unpack);
  return installed;
}

// Judges the text alone, without touching the file system, and returns it trimmed. Only a whole
// `..` part is refused: `out/../x` fails, `out/a..b` passes.
Result<std::string> validate_generated_skill_path(std::string_view relative_path) {
  auto const refused = [] { return fail("生成 Skill 路径必须是当前任务工作区内的相对路径"); };
  auto const trimmed = trim_unicode_whitespace(relative_path);
  // A "\" is a name character here but a separator where agents often come from: refused like "..".
  if (trimmed.empty() || trimmed.front() == '/' || trimmed.find('\\') != std::string_view::npos ||
      trimmed.find('\0') != std::string_view::npos) {
    return refused();
  }
  std::size_t start = 0;
  bool first = true;
  // With no further slash `end` is the full size, so `start` ends one past it and stops the loop:
  // for `a/b`, start goes 0, 2, 4 while the size is 3.
  while (start <= trimmed.size()) {
    auto const end = std::min(trimmed.find('/', start), trimmed.size());
    auto const part = trimmed.substr(start, end - start);
    if (part == ".." || (first && is_drive_prefix(part))) return refused();
    first = false;
    start = end + 1;
  }
  return std::string(trimmed);
}

// The folder is used as given, and validate_generated_skill_path is not called here. `cancel` is
// read during the call, so another thread can set it while the files are being copied.
Result<InstalledSkillResult> install_generated_skill_job(AppHandle& app, fs::path const& skill_folder,
                                                         PersonalCapabilityType type, std::atomic<bool> const& cancel) {
  auto skills_dir = ORV_TRY(prepare_skills_dir(DataFolderLayout::of(app).agent_skills()));
  return install_personal_skill_folder(skills_dir, skill_folder, now_ms(), type, &cancel);
}

}  // namespace orv
