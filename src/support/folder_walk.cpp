/*
 * Walks a folder tree with an explicit stack of open directory streams instead of recursion. The
 * top of the stack is the folder being read: each entry goes to the visitor, a subfolder is then
 * pushed and read to its end, and popping it closes its stream and resumes the parent where it
 * stopped. Returning early for a stop or a failure closes all open streams through their owners.
 */
#include "support/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/os_error.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// closedir also closes the descriptor that fdopendir took over, so nothing else may close it.
struct WalkedFolderCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct WalkedFolder {
  std::unique_ptr<DIR, WalkedFolderCloser> dir;
  fs::path path;
};

// Opens `name` below `parent_fd` as a folder; the errno value when it cannot be.
Result<std::unique_ptr<DIR, WalkedFolderCloser>> open_walked_folder(int parent_fd, char const* name, bool follow_link) {
  int const flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  int const fd = ::openat(parent_fd, name, flags);
  if (fd < 0) return fail(last_os_error_text());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved because close can overwrite errno. A failed fdopendir does not take the descriptor, so
    // it is closed here.
    int const error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  return std::unique_ptr<DIR, WalkedFolderCloser>(dir);
}

}  // namespace

Result<FolderWalkStep> walk_folder(fs::path const& folder, FolderWalkOptions const& options,
                                   std::function<FolderWalkStep(FolderWalkEntry const&)> const& visit) {
  std::vector<WalkedFolder> stack;
  {
    auto root = open_walked_folder(AT_FDCWD, folder.c_str(), options.follow_root_link);
    if (!root) {
      if (options.skip_unopenable_folders) return FolderWalkStep::Continue;
      return fail(root.error());
    }
    stack.push_back({std::move(*root), folder});
  }
  while (!stack.empty()) {
    DIR* const dir = stack.back().dir.get();
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    dirent const* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(last_os_error_text());
      stack.pop_back();
      continue;
    }
    std::string_view const name = entry->d_name;
    if (name == "." || name == "..") continue;
    int const fd = ::dirfd(dir);
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error_text());
      type = S_ISLNK(info.st_mode) ? DT_LNK : S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
    }
    // Whatever is neither a link nor a folder is reported as File, including pipes, sockets and
    // devices.
    FolderEntryKind const kind =
        type == DT_LNK ? FolderEntryKind::Link : type == DT_DIR ? FolderEntryKind::Folder : FolderEntryKind::File;
    fs::path path = stack.back().path / name;
    if (visit(FolderWalkEntry{.path = path, .name = name, .kind = kind}) == FolderWalkStep::Stop) {
      return FolderWalkStep::Stop;
    }
    if (kind != FolderEntryKind::Folder) continue;
    auto opened = open_walked_folder(fd, entry->d_name, false);
    if (!opened) {
      if (options.skip_unopenable_folders) continue;
      return fail(opened.error());
    }
    // `entry` belongs to the parent's stream; it is not used after the push.
    stack.push_back({std::move(*opened), std::move(path)});
  }
  return FolderWalkStep::Continue;
}

}  // namespace orv
