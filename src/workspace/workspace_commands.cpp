#include "workspace/workspace_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "command/command_call.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "workspace/bounded_file_read.h"
#include "workspace/commands.gen.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

bool is_skipped_folder(std::string_view name) {
  return std::ranges::find(kSkippedWorkspaceFolderNames, name) != kSkippedWorkspaceFolderNames.end();
}

// Walks the folder open at `fd` (taken over) depth first, in the order the system lists it. The cap is checked
// before every entry and before every descent.
void collect_workspace_files(int fd, std::string const& prefix, std::vector<std::string>& list) {
  if (list.size() >= kMaxListedWorkspaceFiles) {
    ::close(fd);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (list.size() >= kMaxListedWorkspaceFiles) break;
    std::string_view const name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      if (is_skipped_folder(name)) continue;
      // A path-based walk ends where paths get too long; this one goes by descriptors, so it stops there
      // itself. It bounds the depth, and nothing deeper could be read or written by path anyway.
      if (prefix.size() + name.size() + 1 >= PATH_MAX) continue;
      // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered.
      int const child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      collect_workspace_files(child, prefix + utf8_lossy(name) + "/", list);
      continue;
    }
    list.push_back(prefix + utf8_lossy(name));
  }
  ::closedir(dir);
}

bool names_regular_file(fs::path const& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Text that can be referenced: no NUL, and at most max(4, characters / 100) control characters (below
// U+0020 except tab, line feed and carriage return, and U+007F to U+009F).
bool looks_like_text(std::string_view text) {
  std::size_t characters = 0;
  std::size_t controls = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    char32_t const c = decode_utf8_at(text, offset);
    ++characters;
    if (c == 0) return false;
    if ((c < 0x20 && c != U'\t' && c != U'\n' && c != U'\r') || (c >= 0x7F && c <= 0x9F)) ++controls;
  }
  return controls <= std::max<std::size_t>(4, characters / 100);
}

// The names of a relative path to write, "." left out; nothing when the path may not be written: empty,
// absolute, with a drive prefix, a backslash, a NUL or a ".." component.
std::optional<std::vector<std::string>> writable_names(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto const end = std::min(path.find('/', start), path.size());
    auto const name = path.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace

Result<std::vector<std::string>> list_workspace_files(std::string_view workspace) {
  auto root = canonical_path(fs::path(std::string(workspace)));
  if (!root) return fail(std::move(root.error()));
  struct stat status {};
  if (::stat(root->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return fail(std::string(kWorkspaceNotFolderText));
  std::vector<std::string> list;
  if (int const fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    collect_workspace_files(fd, "", list);
  }
  std::ranges::sort(list);
  return list;
}

Result<std::string> read_workspace_file(std::string_view workspace, std::string_view path) {
  auto root = canonical_path(fs::path(std::string(workspace)));
  if (!root) return fail(std::move(root.error()));
  auto file = canonical_path(*root / fs::path(std::string(trim_unicode_whitespace(path))));
  if (!file) return fail(std::move(file.error()));
  if (!path_inside(*file, *root) || !names_regular_file(*file)) return fail(std::string(kReadOutsideProjectText));

  // The canonical path has no link left in it; one swapped in meanwhile is not followed.
  auto content = read_regular_file_bounded(*file, {.max_bytes = kMaxReadWorkspaceFileBytes, .follow_links = false});
  if (!content) {
    switch (content.error().fault) {
      case FileReadFault::NotRegularFile: return fail(std::string(kReadOutsideProjectText));
      case FileReadFault::TooLarge: return fail(std::string(kReadTooLargeText));
      case FileReadFault::Unreadable: return fail(std::move(content.error().os_text));
    }
  }
  if (!is_valid_utf8(*content) || !looks_like_text(*content)) return fail(std::string(kReadBinaryText));
  return std::move(*content);
}

Status write_workspace_file(std::string_view workspace, std::string_view path, std::string_view content) {
  auto root = canonical_path(fs::path(std::string(workspace)));
  if (!root) return fail(std::move(root.error()));
  auto names = writable_names(trim_unicode_whitespace(path));
  if (!names) return fail(std::string(kWriteOutsideProjectText));
  if (content.size() > kMaxWrittenWorkspaceFileBytes) return fail(std::string(kWriteTooLargeText));
  std::string const leaf = names->back();
  names->pop_back();

  // The deepest folder of the path that exists (as anything, a link included) must resolve inside the
  // project; only then are the missing folders made below it, from its descriptor.
  fs::path existing = *root;
  std::size_t present = 0;
  for (; present < names->size(); ++present) {
    struct stat status {};
    if (::lstat((existing / (*names)[present]).c_str(), &status) != 0) {
      if (errno == ENOENT) break;
      return fail(last_os_error_text());
    }
    existing /= (*names)[present];
  }
  auto parent = canonical_path(existing);
  if (!parent) return fail(std::move(parent.error()));
  if (!path_inside(*parent, *root)) return fail(std::string(kWriteOutsideProjectText));
  UniqueFd folder(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return fail(last_os_error_text());
  for (; present < names->size(); ++present) {
    auto const& name = (*names)[present];
    if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error_text());
    UniqueFd child(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return fail(last_os_error_text());
    folder = std::move(child);
    *parent /= name;
  }

  UniqueFd file;
  struct stat status {};
  if (::fstatat(folder.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    // An existing target, a link included, must resolve to a regular file inside the project; it is written
    // at that resolved path.
    auto target = canonical_path(*parent / leaf);
    if (!target) return fail(std::move(target.error()));
    if (!path_inside(*target, *root) || !names_regular_file(*target)) return fail(std::string(kWriteOutsideProjectText));
    file.reset(::open(target->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return fail(last_os_error_text());
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return fail(last_os_error_text());
    if (!S_ISREG(opened.st_mode)) return fail(std::string(kWriteOutsideProjectText));
    if (::ftruncate(file.get(), 0) != 0) return fail(last_os_error_text());
  } else if (errno == ENOENT) {
    file.reset(::openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) return fail(last_os_error_text());
  } else {
    return fail(last_os_error_text());
  }
  if (auto written = write_all(file.get(), content); !written) return written;
  if (::close(file.release()) != 0 && errno != EINTR) return fail(last_os_error_text());
  return ok();
}

namespace {

// Runs `job` as one blocking job and waits; a job that ends abnormally answers `prefix` and its description.
template <typename T>
Result<T> run_file_job(std::function<Result<T>()> job, std::string_view prefix) {
  auto outcome = run_blocking<Result<T>>([job = std::move(job)]() -> Result<Result<T>> { return job(); });
  if (!outcome) return fail(std::string(prefix) + outcome.error());
  return std::move(*outcome);
}

}  // namespace

Result<OrderedJson> workspace_files_command(CommandCall&, WorkspaceFilesArgs& args) {
  auto files = ORV_TRY(run_file_job<std::vector<std::string>>(
      [workspace = std::move(args.workspace)] { return list_workspace_files(workspace); }, ""));
  return Json(std::move(files));
}

Result<OrderedJson> workspace_read_file_command(CommandCall&, WorkspaceReadFileArgs& args) {
  auto text = ORV_TRY(run_file_job<std::string>(
      [workspace = std::move(args.workspace), path = std::move(args.path)] { return read_workspace_file(workspace, path); },
      "文件读取后台任务异常："));
  return Json(std::move(text));
}

Result<OrderedJson> workspace_write_file_command(CommandCall&, WorkspaceWriteFileArgs& args) {
  ORV_TRY(run_file_job<bool>(
      [workspace = std::move(args.workspace), path = std::move(args.path), content = std::move(args.content)]() -> Result<bool> {
        ORV_TRY(write_workspace_file(workspace, path, content));
        return true;
      },
      ""));
  return Json(nullptr);
}

}  // namespace orv
