/*
 * Turns the names that the interface sends for a task's files and folders into real paths, then
 * opens, copies, previews or writes what they name. The artifact commands share one route: pick a
 * root, canonicalise the named path or search for its last component, and accept only a regular
 * file inside the root or the generated-images folder. Opening a task's folder starts from the
 * registered workspace instead and takes relative components only. Containment is judged on
 * canonical paths, after links are resolved, so that check has to come last. The command functions
 * at the end fetch their services from the call and pass on the decoded arguments.
 */
#include "workspace/artifacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_runtime/pi_workspace.h"
#include "command/args_decoder.h"
#include "command/command_call.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "workspace/commands.gen.h"
#include "workspace/staged_write.h"
#include "workspace/task_workspaces.h"

namespace orv {

namespace {

// Kinds of an entry as the search needs them; Unreadable entries are skipped without being counted.
enum class EntryKind { Link, Folder, Other, Unreadable };

// Uses the kind the listing already carries and calls fstatat only for DT_UNKNOWN, which some file
// systems report. AT_SYMLINK_NOFOLLOW keeps a link a Link there too; without it a link to a folder
// would look like a folder to descend into.
EntryKind entry_kind(int folder_fd, dirent const& entry) {
  switch (entry.d_type) {
    case DT_LNK: return EntryKind::Link;
    case DT_DIR: return EntryKind::Folder;
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat info {};
  if (::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Unreadable;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

// Two matches already make a name ambiguous, so looking further would change nothing. The counter
// and the matches are shared by all levels of the recursion, so once this turns true in a
// subfolder the loops above it stop as well.
bool search_done(std::size_t counter, std::vector<fs::path> const& matches, std::size_t limit) {
  return counter >= limit || matches.size() >= 2;
}

// Lists the folder open at `folder_fd` (taken over) and descends from descriptors, so a folder swapped for a
// link during the search is not entered either.
void search_folder(int folder_fd, fs::path const& folder, std::string const& name, std::size_t& counter,
                   std::vector<fs::path>& matches, std::size_t limit) {
  // On success the listing owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  DIR* listing = ::fdopendir(folder_fd);
  if (listing == nullptr) {
    ::close(folder_fd);
    return;
  }
  while (!search_done(counter, matches, limit)) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    std::string_view const entry_name = entry->d_name;
    // Skipped before the count, so the two do not use up the limit, and ".." cannot lead the
    // search back upwards.
    if (entry_name == "." || entry_name == "..") continue;
    auto const kind = entry_kind(::dirfd(listing), *entry);
    if (kind == EntryKind::Unreadable) continue;
    ++counter;
    // A link costs one count but is neither entered nor matched, even when its own name is the
    // wanted one.
    if (kind == EntryKind::Link) continue;
    auto child = folder / entry_name;
    if (kind == EntryKind::Folder) {
      // Nothing deeper than PATH_MAX could be named by its path afterwards.
      if (child.native().size() >= PATH_MAX) continue;
      // The recursive call takes over child_fd. This level's listing stays open meanwhile, so a
      // descriptor is held for each level of depth; a child that cannot be opened is passed over.
      int const child_fd = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd >= 0) search_folder(child_fd, child, name, counter, matches, limit);
      continue;
    }
    // Folders never reach this point, so a folder with the wanted name is searched but not
    // matched. The comparison is exact, case included.
    if (entry_name == name) matches.push_back(std::move(child));
  }
  ::closedir(listing);
}

// The last plain component of the text ("." components ignored); none when the text is empty, only a root,
// or ends in "..".
std::optional<std::string> wanted_file_name(std::string_view text) {
  // "out/./report.pdf" passes through "out", "." and "report.pdf" and yields "report.pdf"; "out/"
  // yields "out", because the empty piece after the slash does not replace it.
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto const component = text.substr(start, end - start);
    if (!component.empty() && component != ".") last = std::string(component);
    start = end + 1;
  }
  // Only a final ".." is refused: "../report.pdf" still yields "report.pdf", which is then looked
  // for under the root.
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Follows links, so a link to a folder counts as a folder; a path that cannot be examined does
// not.
bool is_folder_at(fs::path const& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entry itself (no link followed) is a folder or a link; nothing when it cannot be examined.
bool is_folder_or_link_entry(fs::path const& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode);
}

// The common first step of opening, copying and previewing. An unset generated_images_dir leaves
// the root as the only accepted place.
Result<fs::path> resolve_artifact(AppHandle& app, ArtifactServices const& services, std::string_view workspace,
                                  std::string_view thread_id, std::string_view path) {
  auto const root = ORV_TRY(choose_artifact_root(app, workspace, thread_id));
  std::optional<fs::path> images;
  if (services.generated_images_dir) images = services.generated_images_dir(app);
  return resolve_project_artifact(root, images, path);
}

// Each of the separators of both platforms ends a component; a leading one makes the path rooted.
std::optional<std::vector<std::string>> relative_folder_components(std::string_view text) {
  // Tested on the whole text, because the loop below drops empty components and would otherwise
  // turn "/etc" into the relative "etc".
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    auto const component = text.substr(start, end - start);
    // Advanced before the checks, since the continue below would otherwise meet the same component
    // again without end.
    start = end + 1;
    if (component.empty() || component == ".") continue;
    // Any ".." is refused, even in "a/../b", which would stay inside. An embedded NUL is refused
    // because it would cut the path short once it is handed to the system as a C string.
    if (component == ".." || component.find('\0') != std::string_view::npos) return std::nullopt;
    // A drive prefix ("C:", "C:x") names a place of its own.
    bool const drive = components.empty() && component.size() >= 2 && component[1] == ':' &&
                       ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
    if (drive) return std::nullopt;
    components.emplace_back(component);
  }
  // "docs\\img//./a" gives docs, img, a. Empty text or "." gives an empty list, which is a valid
  // answer and not a failure.
  return components;
}

// Two results are nested here: a failure of the outer one, from run_blocking itself, is replaced
// by `failure_text`, while the job's own value or error is passed on unchanged.
template <typename T>
Result<T> run_artifact_job(std::function<Result<T>()> job, std::string_view failure_text) {
  auto outcome = run_blocking<Result<T>>([job = std::move(job)]() -> Result<Result<T>> { return job(); });
  if (!outcome) return fail(std::string(failure_text));
  return std::move(*outcome);
}

// The desktop and image services the artifact commands reach through, placed by the program's wiring.
Result<std::shared_ptr<ArtifactServices>> artifact_services_of(CommandCall const& call) {
  return call.state<ArtifactServices>("services");
}

}  // namespace

// A workspace that is not blank wins outright, and the thread id is then not looked at.
Result<fs::path> choose_artifact_root(AppHandle& app, std::string_view workspace, std::string_view thread_id) {
  auto const trimmed = trim_unicode_whitespace(workspace);
  if (!trimmed.empty()) return fs::path(std::string(trimmed));
  return find_artifact_root(app, thread_id);
}

void find_files_by_name(fs::path const& folder, std::string const& name, std::size_t& counter,
                        std::vector<fs::path>& matches, std::size_t limit) {
  // Checked before the folder is opened, so a caller that passes a used-up counter or two earlier
  // matches causes no disk access.
  if (search_done(counter, matches, limit)) return;
  // Opened without O_NOFOLLOW, unlike the subfolders: a link given as the starting folder itself
  // is followed.
  int const folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return;
  search_folder(folder_fd, folder, name, counter, matches, limit);
}

Result<fs::path> resolve_project_artifact(fs::path const& root, std::optional<fs::path> const& images_dir,
                                          std::string_view path_text, std::size_t search_limit) {
  // The root must be canonical before anything is compared with it; a root reached through a link
  // would otherwise not be a prefix of the canonical candidate.
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return fail(fmt::format("项目目录不可用：{}", canonical_root.error()));
  if (!is_folder_at(*canonical_root)) return fail("项目目录不可用");

  auto const trimmed = trim_unicode_whitespace(path_text);
  // Joining with an absolute path discards the left side, so "/tmp/a.png" is examined as it stands
  // and left to the containment checks below. Blank text names the root itself, which fails as not
  // a regular file.
  auto candidate = canonical_path(*canonical_root / fs::path(std::string(trimmed)));
  if (!candidate) {
    auto const direct_error = candidate.error();
    // The direct lookup failed, so only the last component is searched for: "old/report.pdf" can
    // be answered by "new/report.pdf" under the root. The first error is kept, because it
    // describes the path the user gave.
    auto const wanted = wanted_file_name(trimmed);
    if (!wanted) return fail(fmt::format("成果文件不存在：{}", direct_error));
    std::size_t counter = 0;
    std::vector<fs::path> matches;
    find_files_by_name(*canonical_root, *wanted, counter, matches, search_limit);
    if (matches.empty()) return fail(fmt::format("成果文件不存在：{}", direct_error));
    if (matches.size() >= 2) return fail(fmt::format("成果文件不存在：{}", kArtifactNameAmbiguousText));
    // The match is canonicalised again so that it goes through the same checks as a direct hit; it
    // may also have vanished since the listing.
    candidate = canonical_path(matches.front());
    if (!candidate) return fail(fmt::format("成果文件不存在：{}", candidate.error()));
  }

  if (!is_regular_file_at(*candidate)) return fail(std::string(kArtifactOutsideText));
  if (path_inside(*candidate, *canonical_root)) return *candidate;
  if (images_dir && !images_dir->empty()) {
    // A missing images folder is no error of its own; it just cannot vouch for the candidate,
    // which then gets the general refusal.
    auto images = canonical_path(*images_dir);
    if (images && !images->empty() && path_inside(*candidate, *images)) return *candidate;
  }
  return fail(std::string(kArtifactOutsideText));
}

Status open_workspace_file(AppHandle& app, ArtifactServices const& services, std::string_view workspace,
                           std::string_view thread_id, std::string_view path) {
  auto const artifact = ORV_TRY(resolve_artifact(app, services, workspace, thread_id, path));
  // The desktop's opener hands the file to the program associated with its type; it is not waited for.
  auto started = services.start_detached({"xdg-open", artifact.string()});
  if (!started) return fail(fmt::format("打开成果文件失败：{}", started.error()));
  return ok();
}

Status save_workspace_file_copy(AppHandle& app, ArtifactServices const& services, std::string_view workspace,
                                std::string_view thread_id, std::string_view path, std::string_view destination) {
  auto const source = ORV_TRY(resolve_artifact(app, services, workspace, thread_id, path));
  auto const trimmed = trim_unicode_whitespace(destination);
  if (trimmed.empty()) return fail("请选择保存位置");
  fs::path const target{std::string(trimmed)};
  // Saving a file onto itself succeeds without touching it. The comparison is by path text against
  // the canonical source.
  if (target == source) return ok();
  // A bare "copy.pdf" has no parent and would land in the process's working directory; "/tmp/out/"
  // has no file name. Both are refused.
  if (!target.has_filename() || target.parent_path().empty()) return fail("保存位置无效");
  if (!is_folder_at(target.parent_path())) return fail("保存目录不存在");
  // Examined without following links, so a link at the target is refused and not written through.
  // An existing ordinary file passes this check.
  if (is_folder_or_link_entry(target)) return fail("不能覆盖文件夹或符号链接");
  auto copied = copy_file_staged(source, target);
  if (!copied) return fail(fmt::format("保存成果文件失败：{}", copied.error()));
  return ok();
}

Result<std::string> load_workspace_image_job(AppHandle& app, ArtifactServices const& services,
                                             std::string_view workspace, std::string_view thread_id,
                                             std::string_view path) {
  auto const image = ORV_TRY(resolve_artifact(app, services, workspace, thread_id, path));
  return services.load_image_preview(image);
}

// The limit counts bytes, not characters, and is inclusive: 5,242,880 bytes pass and 5,242,881 do
// not.
Status save_text_file(std::string_view destination, std::string_view contents) {
  // Checked before the disk is touched, whatever the destination.
  if (contents.size() > kSaveTextMaxBytes) return fail("代码内容超过 5 MB，无法保存");
  auto const trimmed = trim_unicode_whitespace(destination);
  fs::path const target{std::string(trimmed)};
  if (trimmed.empty() || !target.has_filename() || target.parent_path().empty() || !is_folder_at(target.parent_path())) {
    return fail("保存目录不存在");
  }
  if (is_folder_or_link_entry(target)) return fail("不能覆盖文件夹或符号链接");
  auto written = write_file_staged(target, contents);
  if (!written) return fail(fmt::format("保存代码失败：{}", written.error()));
  return ok();
}

Status open_task_folder(PiWorkspaceRegistry const& registry, ArtifactServices const& services,
                        std::string const& thread_id, std::string_view relative_path) {
  if (trim_unicode_whitespace(thread_id).empty()) return fail("打开目录请求缺少任务标识");
  // The id as registered: no trimming, so " t1 " is not t1.
  auto const found = registry.lookup(thread_id);
  // The lookup has two layers: it can fail as a whole, or succeed and hold no workspace for this
  // id. Each gets its own message, and only after both tests may the path be taken out with two
  // dereferences.
  if (!found) return fail("Pi 任务工作区不可用");
  if (!*found) return fail("Pi 任务尚未创建");
  auto workspace = canonical_path(**found);
  if (!workspace) return fail("当前任务工作区不可用");

  auto const trimmed = trim_unicode_whitespace(relative_path);
  // Measured before the text is split, so an overlong path is refused without building its
  // components.
  if (count_scalar_values(trimmed) > kTaskFolderPathMaxChars) return fail("打开目录路径超过长度上限");
  auto const components = relative_folder_components(trimmed);
  if (!components) return fail("打开目录路径必须是当前任务工作区内的相对路径");
  fs::path joined = *workspace;
  // With no components the target is the workspace itself, so a blank path opens the task's top
  // folder.
  for (auto const& component : *components) joined /= component;
  auto target = canonical_path(joined);
  if (!target) return fail("目标目录不存在或已被移动");
  if (!is_folder_at(*target)) return fail("打开目录目标必须是目录");
  // A link inside the workspace can lead anywhere.
  if (!path_inside(*target, *workspace)) return fail("目标目录不在当前任务工作区内");
  return services.open_folder(utf8_lossy(target->native()));
}

Result<OrderedJson> open_workspace_file_command(CommandCall& call, OpenWorkspaceFileArgs& args) {
  auto services = ORV_TRY(artifact_services_of(call));
  return unit_reply(open_workspace_file(call.app(), *services, args.workspace, args.thread_id, args.path));
}

// The shared pointer held in `services` keeps the services alive until the copy has finished.
Result<OrderedJson> save_workspace_file_copy_command(CommandCall& call, SaveWorkspaceFileCopyArgs& args) {
  auto services = ORV_TRY(artifact_services_of(call));
  return unit_reply(
      save_workspace_file_copy(call.app(), *services, args.workspace, args.thread_id, args.path, args.destination));
}

Result<OrderedJson> load_workspace_image_command(CommandCall& call, LoadWorkspaceImageArgs& args) {
  auto services = ORV_TRY(artifact_services_of(call));
  // The job captures this bare pointer, so the AppHandle must outlive it. The services are
  // captured as a shared pointer and the arguments are moved in, so the string views made inside
  // the job point at strings the job owns; `args` is spent afterwards.
  AppHandle* app = &call.app();
  auto url = ORV_TRY(run_artifact_job<std::string>(
      [app, services, args = std::move(args)] {
        return load_workspace_image_job(*app, *services, args.workspace, args.thread_id, args.path);
      },
      "图片预览读取失败"));
  return Json(std::move(url));
}

Result<OrderedJson> save_text_file_command(CommandCall&, SaveTextFileArgs& args) {
  return unit_reply(save_text_file(args.destination, args.contents));
}

Result<OrderedJson> open_task_folder_command(CommandCall& call, OpenTaskFolderArgs& args) {
  auto const registry = ORV_TRY(call.state<PiWorkspaceRegistry>("registry"));
  auto services = ORV_TRY(artifact_services_of(call));
  return unit_reply(open_task_folder(*registry, *services, args.thread_id, args.relative_path));
}

}  // namespace orv
