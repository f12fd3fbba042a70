#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

namespace fs = std::filesystem;

// Texts of failures carry the OS error text (os_error.h).
Result<fs::path> canonical_path(fs::path const& path);
// Compares the paths as given, component by component; callers pass canonical paths. "/a/bc" is not
// inside "/a/b". A path is inside itself.
bool path_inside(fs::path const& child, fs::path const& root);
bool is_symlink_no_follow(fs::path const& path);
// Whether `path` is a regular file, following links.
bool is_regular_file_at(fs::path const& path);

Result<std::string> read_file_text(fs::path const& path);
// The failure text of read_file_capped for a file over the limit; callers compare against it.
inline constexpr std::string_view kFileTooLargeText = "file is larger than the size limit";
// Fails with kFileTooLargeText when the file is larger than max_bytes (reads at most max_bytes + 1).
Result<std::string> read_file_capped(fs::path const& path, std::uint64_t max_bytes);

// The mode applies when the file is created (less the umask); an existing file keeps its own.
struct WriteOptions {
  unsigned mode = 0644;
  bool exclusive = false;   // O_EXCL: fail when the file exists
  bool no_follow = true;    // O_NOFOLLOW
  bool sync = true;         // fsync the file before closing
};
Status write_file(fs::path const& path, std::string_view content, WriteOptions const& options = {});
Status fsync_directory(fs::path const& directory);
// Writes all of `content` to `fd`, again after EINTR and short writes; the failure carries the OS error text.
Status write_all(int fd, std::string_view content);
// Removes a file; one that is already gone counts as removed. A folder in its place is never removed.
Status remove_file_if_present(fs::path const& path);
// The one naming of the siblings through which every file is replaced whole:
// ".<name>.orvendale-<kind>-<uuid v4>" beside `target`, with a fresh id on every call. `kind` is "staged" for
// new content on its way in and "backup" for an old file kept until the new one is in place. The name is
// "output" when the target has no final component or it is not valid UTF-8; without a final component the
// sibling goes inside the path as given. The start-up sweep (remove_stale_temporaries and the staged
// write's recovery) knows these names, so whatever a crash leaves is found.
inline constexpr std::string_view kStagedSiblingKind = "staged";
inline constexpr std::string_view kBackupSiblingKind = "backup";
Result<fs::path> temporary_sibling_path(fs::path const& target, std::string_view kind);
// Replaces `path` whole: the content goes into a new staged sibling (temporary_sibling_path, created with
// `mode`, less the umask), is flushed, renamed over `path` in one step, and the folder is flushed. On any
// failure the previous file stays as it was and the temporary is removed; a crash can leave only the
// temporary beside the previous or the new file (remove_stale_temporaries clears those). Every step goes
// through file_operations().
Status write_file_atomic(fs::path const& path, std::string_view content, unsigned mode = 0644);
// Whether `name` is a staged sibling of a replacement (temporary_sibling_path), or a temporary named the way
// earlier versions did (".<name>.tmp-<uuid>", ".<stem>-<uuid>.tmp").
bool is_atomic_write_temporary(std::string_view name);
// Removes the staged siblings and old-style temporaries that a crash in the middle of a write left in
// `folder`; only files last changed before `older_than`, so a write in progress is left alone. Backups are
// not touched here: recover_staged_writes puts one back where its target is missing. Nothing to do is no
// failure.
void remove_stale_temporaries(fs::path const& folder, fs::file_time_type older_than);
// Creates the missing folders of `path` with `mode` (less the umask); existing folders are left as they are.
Status create_directories_with_mode(fs::path const& path, unsigned mode);

// The seam through which file operations that tests must be able to fail go.
class FileOperations {
 public:
  virtual ~FileOperations() = default;
  virtual Status rename(fs::path const& from, fs::path const& to);
  virtual Status remove_file(fs::path const& path);
  virtual Status copy_file(fs::path const& from, fs::path const& to);
  // Creates `path` and writes `content` into it (write_file).
  virtual Status write_file(fs::path const& path, std::string_view content, WriteOptions const& options);
  // A hard link `to` of the entry `from` (a link is linked, not followed).
  virtual Status link(fs::path const& from, fs::path const& to);
  // Swaps the two existing entries in one step (renameat2 RENAME_EXCHANGE): true when swapped, false when
  // the file system cannot exchange (nothing changed), a failure for any other refusal (nothing changed).
  virtual Result<bool> exchange(fs::path const& first, fs::path const& second);
  virtual Status sync_directory(fs::path const& directory);
};
FileOperations& file_operations();
// Replaces the process-wide operations (tests); nullptr restores the real ones.
void set_file_operations_for_testing(FileOperations* operations);

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(UniqueFd const&) = delete;
  UniqueFd& operator=(UniqueFd const&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace orv
