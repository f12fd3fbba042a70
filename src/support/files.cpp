/*
 * Wraps POSIX file calls so that failures come back as a Status or Result carrying the OS error
 * text, with descriptors mostly held by UniqueFd so that early returns close them. A whole-file
 * replacement runs in a fixed order: temporary_sibling_path picks a name, the content is written
 * and flushed there, the rename puts it in place, and the folder is flushed last. Those steps go
 * through file_operations(), which tests can swap for the whole process. is_atomic_write_temporary
 * recognises the names this leaves behind, and remove_stale_temporaries uses it to sweep a folder.
 */
#include "support/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/crypto.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {

namespace {

// For error numbers saved earlier or chosen here (ENOENT, ENOTDIR), where errno itself may hold
// something else.
Status fail_with_errno(int error_number) { return fail(os_error_text(error_number)); }

// Reads from `fd` until end of file or until `limit` bytes are held.
Result<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string content;
  char buffer[64 * 1024];
  while (content.size() < limit) {
    // Asking for no more than the remainder keeps the content within `limit`: with a limit of
    // 100000, the first read asks for 65536 bytes and, if that is filled, the next for 34464.
    std::uint64_t const wanted = std::min<std::uint64_t>(sizeof buffer, limit - content.size());
    ssize_t const count = ::read(fd, buffer, wanted);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    // Only a count of zero means end of file; a short read just goes round again.
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

Result<UniqueFd> open_for_reading(fs::path const& path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  return UniqueFd(fd);
}

// Overrides nothing: the base class methods are the real operations, so a replacement needs to
// override only the calls it wants to change.
class SystemFileOperations final : public FileOperations {};

FileOperations& system_file_operations() {
  // Never deleted, so the reference stays valid even for code that runs while static objects are
  // being destroyed.
  static SystemFileOperations* operations = new SystemFileOperations;
  return *operations;
}

// Null means the system operations are in use. The pointer is not owned.
std::atomic<FileOperations*> replaced_operations{nullptr};

constexpr std::string_view kLegacyTemporaryMark = ".tmp-";
constexpr std::string_view kSiblingMark = ".orvendale-";

}  // namespace

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t const count = ::write(fd, content.data(), content.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    // A short write leaves the rest for the next pass: 3 of 10 bytes taken means 7 are still to
    // go.
    content.remove_prefix(static_cast<std::size_t>(count));
  }
  return ok();
}

Result<fs::path> canonical_path(fs::path const& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free below. It
  // resolves links and fails when a component does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error_text());
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

bool path_inside(fs::path const& child, fs::path const& root) {
  // Empty components come from trailing separators ("/a/b/") and say nothing about the location.
  auto next = [](fs::path::iterator it, fs::path::iterator end) {
    while (it != end && it->empty()) ++it;
    return it;
  };
  auto child_it = next(child.begin(), child.end());
  auto root_it = next(root.begin(), root.end());
  while (root_it != root.end()) {
    // A child that runs out of components first lies above the root: "/a" is not inside "/a/b".
    if (child_it == child.end() || child_it->native() != root_it->native()) return false;
    child_it = next(std::next(child_it), child.end());
    root_it = next(std::next(root_it), root.end());
  }
  // An empty root skips the loop, and would otherwise count as containing every path.
  return !root.empty();
}

bool is_regular_file_at(fs::path const& path) {
  // A failing stat also answers false, so a missing file and one that cannot be examined look the
  // same to the caller.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_symlink_no_follow(fs::path const& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

Result<std::string> read_file_text(fs::path const& path) {
  auto fd = ORV_TRY(open_for_reading(path));
  return read_up_to(fd.get(), std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_file_capped(fs::path const& path, std::uint64_t max_bytes) {
  auto fd = ORV_TRY(open_for_reading(path));
  // The one extra byte tells a full file from an oversized one: with max_bytes 10, up to 11 bytes
  // are read, 10 pass and 11 fail. The largest value is left alone because adding 1 would wrap to
  // 0 and nothing would be read.
  std::uint64_t const limit =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  auto content = ORV_TRY(read_up_to(fd.get(), limit));
  if (content.size() > max_bytes) return fail(std::string(kFileTooLargeText));
  return content;
}

Status write_file(fs::path const& path, std::string_view content, WriteOptions const& options) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // O_EXCL refuses an existing entry, while O_TRUNC empties an existing file before the new
  // content is written, so a failure midway loses the old content. write_file_atomic exists for
  // files where that matters.
  flags |= options.exclusive ? O_EXCL : O_TRUNC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(options.mode)));
  if (!fd.valid()) return fail(last_os_error_text());
  // On a failure the descriptor is closed by UniqueFd, but the partly written file stays; removing
  // it is left to the caller.
  ORV_TRY(write_all(fd.get(), content));
  if (options.sync && ::fsync(fd.get()) != 0) return fail(last_os_error_text());
  // A failing close can be the first report of a failed write (network file systems).
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(last_os_error_text());
  return ok();
}

Status fsync_directory(fs::path const& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_os_error_text());
  if (::fsync(fd.get()) != 0) return fail(last_os_error_text());
  return ok();
}

Result<fs::path> temporary_sibling_path(fs::path const& target, std::string_view kind) {
  auto const id = ORV_TRY(uuid_v4());
  auto const component = target.filename().native();
  // A path such as "/a/b/" has an empty filename, and "." or ".." name a folder rather than an
  // entry that can have a sibling.
  bool const has_component = !component.empty() && component != "." && component != "..";
  bool const named = has_component && is_valid_utf8(component);
  // For target "/d/a.txt" and kind "staged" this gives "/d/.a.txt.orvendale-staged-<id>".
  // is_atomic_write_temporary matches the leading dot, the mark and the length of the id, so the
  // two must change together.
  auto const sibling = fmt::format(".{}{}{}-{}", named ? std::string_view(component) : "output", kSiblingMark, kind, id);
  // Without a final component the sibling goes inside the path as given.
  if (!has_component) return target / sibling;
  // Staying in the target's folder keeps the later rename within one directory; a rename cannot
  // cross file systems.
  return target.parent_path() / sibling;
}

Status write_file_atomic(fs::path const& path, std::string_view content, unsigned mode) {
  auto const temporary = ORV_TRY(temporary_sibling_path(path, kStagedSiblingKind));
  auto& operations = file_operations();
  // The result of the removal is dropped so that the caller sees the failure that caused it.
  auto abandon = [&](Status failure) {
    (void)operations.remove_file(temporary);
    return failure;
  };
  // Exclusive creation means the write never lands in an existing file, and sync puts the content
  // on disk before the rename makes it visible under the real name.
  WriteOptions const options{.mode = mode, .exclusive = true, .no_follow = true, .sync = true};
  if (auto written = operations.write_file(temporary, content, options); !written) return abandon(std::move(written));
  if (auto renamed = operations.rename(temporary, path); !renamed) return abandon(std::move(renamed));
  // The new name is only durable once the folder is.
  auto const folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The rename has already happened, so there is no temporary left to abandon. A failure here
  // means the new name may not survive a crash, not that the content is missing.
  return operations.sync_directory(folder);
}

bool is_atomic_write_temporary(std::string_view name) {
  constexpr std::size_t kIdLength = 36;
  // Besides rejecting short names, this keeps the subtraction on the next line from wrapping below
  // zero.
  if (!name.starts_with('.') || name.size() <= kIdLength + 2) return false;
  auto const before_id = name.substr(0, name.size() - kIdLength);
  std::string const staged = std::string(kSiblingMark) + std::string(kStagedSiblingKind) + "-";
  // Asks for the leading dot plus at least one character of name before the mark. The last 36
  // characters count as the id by length alone; their content is not checked.
  if (before_id.ends_with(staged)) return before_id.size() > staged.size() + 1;
  // Earlier versions: ".<name>.tmp-<uuid>" and ".<stem>-<uuid>.tmp".
  if (before_id.ends_with(kLegacyTemporaryMark)) return before_id.size() > kLegacyTemporaryMark.size() + 1;
  if (name.ends_with(".tmp")) {
    auto const stem = name.substr(0, name.size() - 4);
    // For ".a-<uuid>.tmp" the stem has 39 characters, and index 39 - 36 - 1 = 2 is the dash before
    // the id.
    return stem.size() > kIdLength + 2 && stem[stem.size() - kIdLength - 1] == '-';
  }
  return false;
}

void remove_stale_temporaries(fs::path const& folder, fs::file_time_type older_than) {
  std::error_code error;
  // The error_code forms do not throw on a file system error, so a missing or unreadable folder
  // simply ends the sweep.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!is_atomic_write_temporary(it->path().filename().native())) continue;
    // Kept apart from `error`, which ends the loop: trouble with one entry must not stop the
    // sweep.
    std::error_code ignored;
    if (it->is_regular_file(ignored) && fs::last_write_time(it->path(), ignored) < older_than) {
      (void)file_operations().remove_file(it->path());
    }
  }
}

Status create_directories_with_mode(fs::path const& path, unsigned mode) {
  // Without this an empty path would skip the loop and report success.
  if (path.empty()) return fail_with_errno(ENOENT);
  fs::path current;
  for (auto const& component : path) {
    if (component.empty()) continue;
    current /= component;
    // Tries each prefix in turn, for "/a/b" that is "/", "/a" and "/a/b". Creating first and
    // examining the error afterwards leaves no gap between a check and the creation.
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int const error_number = errno;
    if (error_number != EEXIST) return fail_with_errno(error_number);
    struct stat status {};
    // EEXIST is also reported for a plain file. stat follows links, so a link to a folder is
    // accepted and a dangling link fails.
    if (::stat(current.c_str(), &status) != 0) return fail(last_os_error_text());
    if (!S_ISDIR(status.st_mode)) return fail_with_errno(ENOTDIR);
  }
  return ok();
}

Status FileOperations::rename(fs::path const& from, fs::path const& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
  return ok();
}

Status FileOperations::remove_file(fs::path const& path) {
  // Removes a link itself, not its target. Unlike remove_file_if_present, a missing file is a
  // failure here.
  if (::unlink(path.c_str()) != 0) return fail(last_os_error_text());
  return ok();
}

Status FileOperations::copy_file(fs::path const& from, fs::path const& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return fail_with_errno(error.value());
  return ok();
}

Status FileOperations::write_file(fs::path const& path, std::string_view content, WriteOptions const& options) {
  // The qualification picks the free function; a plain write_file would find this method and
  // recurse.
  return orv::write_file(path, content, options);
}

Status FileOperations::link(fs::path const& from, fs::path const& to) {
  // Unlike rename, this fails when `to` already exists and never replaces it.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(last_os_error_text());
  return ok();
}

Result<bool> FileOperations::exchange(fs::path const& first, fs::path const& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return true;
  // Older kernels and some file systems (network and FUSE ones among them) know no exchange.
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP) return false;
  return fail(last_os_error_text());
}

Status FileOperations::sync_directory(fs::path const& directory) { return fsync_directory(directory); }

FileOperations& file_operations() {
  // Pairs with the release store in the setter, so whatever was written to the replacement before
  // it was installed is visible here.
  FileOperations* replaced = replaced_operations.load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : system_file_operations();
}

void set_file_operations_for_testing(FileOperations* operations) {
  // The replacement must outlive every use of it, including references that callers already
  // obtained from file_operations().
  replaced_operations.store(operations, std::memory_order_release);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // release() empties `other` first, so the descriptor has one owner, and reset() closes the one
  // held here before.
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status remove_file_if_present(fs::path const& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
  return fail(last_os_error_text());
}

}  // namespace orv
