/*
 * Writing bytes and copying a file run the same sequence: recover leftovers of that one target,
 * fill a fresh staged sibling, then commit it. The commit keeps the old content under a backup
 * name, renames the staged file over the target and syncs the folder. Recovery works from names
 * alone, so the parser here must match the names that temporary_sibling_path builds. Changes to
 * files go through file_operations(), while status checks and directory listing ask the system
 * directly.
 */
#include "workspace/staged_write.h"

#include <map>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/crypto.h"
#include "support/files.h"
#include "support/panic.h"
#include "support/text.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Taken during static initialisation, before any write of this process.
fs::file_time_type const process_start = fs::file_time_type::clock::now();

constexpr std::string_view kSiblingMark = ".orvendale-";
constexpr std::size_t kUuidLength = 36;

// The result is dropped so that a failed clean-up does not hide the error the caller is about to
// return.
void discard(fs::path const& path) { (void)file_operations().remove_file(path); }

std::optional<struct stat> status_no_follow(fs::path const& path) {
  struct stat info {};
  // lstat sees a dangling link as present, where stat would report nothing. Every failure, not
  // just a missing file, gives an empty result.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// A bare name such as "a.txt" has an empty parent path, which cannot be opened or listed as a
// folder.
fs::path folder_of(fs::path const& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// A second name for the old content: a hard link costs nothing; a copy serves where links are refused.
Status make_backup(fs::path const& target, fs::path const& backup, struct stat const& info) {
  auto linked = file_operations().link(target, backup);
  // Only a regular file falls back to a copy; for a link or a folder the failed hard link is the
  // answer, and the commit stops there.
  if (linked || !S_ISREG(info.st_mode)) return linked;
  discard(backup);
  auto copied = file_operations().copy_file(target, backup);
  if (!copied) discard(backup);
  return copied;
}

struct Sibling {
  std::string target;  // the target's name
  bool staged = false;
  fs::path path;
};

// ".<name>.orvendale-<staged|backup>-<uuid>"
std::optional<Sibling> parse_sibling(fs::path const& path) {
  auto const file_name = path.filename();
  std::string_view const name = file_name.native();
  // "staged" and "backup" both have six letters, so the tail has one fixed length: 11 + 6 + 1 + 36
  // = 54.
  std::size_t const tail = kSiblingMark.size() + 6 + 1 + kUuidLength;
  if (!name.starts_with('.') || name.size() <= tail + 1) return std::nullopt;
  auto const mark = name.substr(name.size() - tail);
  bool const staged = mark.starts_with(".orvendale-staged-");
  if (!staged && !mark.starts_with(".orvendale-backup-")) return std::nullopt;
  // Cutting from the end leaves dots in the target's name intact: ".a.txt" plus the 54-character
  // tail is 60 long, and substr(1, 5) gives "a.txt". The id is checked for length only.
  return Sibling{std::string(name.substr(1, name.size() - tail - 1)), staged, path};
}

}  // namespace

fs::path staged_sibling_path(fs::path const& target, std::string_view suffix) {
  auto sibling = temporary_sibling_path(target, suffix);
  if (!sibling) {
    panic(fmt::format("no random id for a staged file: {}", sibling.error()));
  }
  return std::move(*sibling);
}

Status write_file_staged(fs::path const& target, std::string_view bytes) {
  // Recovery comes first so that a restored target is seen, and backed up, by the commit below. A
  // path without a file name is skipped because an empty name would mean every target in the
  // folder.
  if (target.has_filename()) recover_staged_writes(folder_of(target), process_start, target.filename().native());
  auto const staged = staged_sibling_path(target, "staged");
  auto written = file_operations().write_file(staged, bytes, WriteOptions{});
  if (!written) {
    discard(staged);
    return written;
  }
  return commit_staged_file(staged, target);
}

Status copy_file_staged(fs::path const& source, fs::path const& target) {
  if (target.has_filename()) recover_staged_writes(folder_of(target), process_start, target.filename().native());
  auto const staged = staged_sibling_path(target, "staged");
  auto copied = file_operations().copy_file(source, staged);
  if (!copied) {
    discard(staged);
    return copied;
  }
  return commit_staged_file(staged, target);
}

Status commit_staged_file(fs::path const& staged, fs::path const& target) {
  auto const backup = staged_sibling_path(target, "backup");
  // A link, a folder or a file at the target all count as existing.
  auto const existing = status_no_follow(target);
  // No rename happens unless the old content has its second name; with nothing at the target there
  // is no backup to make or discard.
  if (existing) {
    if (auto kept = make_backup(target, backup, *existing); !kept) {
      discard(staged);
      return kept;
    }
  }
  // rename(2) replaces the target in one step: at no moment is there no file under its name.
  auto replaced = file_operations().rename(staged, target);
  if (!replaced) {
    // The target still has its old content here, so neither sibling is needed.
    discard(staged);
    if (existing) discard(backup);
    return replaced;
  }
  // The backup goes only once the new name is durable.
  auto synced = file_operations().sync_directory(folder_of(target));
  if (existing && synced) discard(backup);
  // An error from this sync comes after the rename, so the target already has the new content.
  return synced;
}

fs::file_time_type staged_write_process_start() { return process_start; }

void recover_staged_writes(fs::path const& folder, fs::file_time_type older_than, std::string_view name) {
  std::map<std::string, std::vector<Sibling>> by_target;
  std::error_code error;
  // Siblings are gathered before anything is renamed or removed, so the folder does not change
  // under the iterator. A listing error ends the loop and recovery goes on with what was found.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    auto sibling = parse_sibling(it->path());
    if (sibling && (name.empty() || sibling->target == name)) {
      by_target[sibling->target].push_back(std::move(*sibling));
    }
  }
  for (auto& [target_name, siblings] : by_target) {
    auto const target = folder / target_name;
    // A time that cannot be read counts as not older, which leaves that file alone. A hard-linked
    // backup carries the modification time of the old content, not the moment of linking.
    auto older = [&](fs::path const& path) {
      std::error_code ignored;
      auto const time = fs::last_write_time(path, ignored);
      return !ignored && time < older_than;
    };
    if (!status_no_follow(target)) {
      // Left by a write that moved the old file aside and died before the new one arrived.
      std::optional<fs::path> newest;
      fs::file_time_type newest_time = fs::file_time_type::min();
      for (auto const& sibling : siblings) {
        std::error_code ignored;
        auto const time = fs::last_write_time(sibling.path, ignored);
        // Staged siblings are never restored, since their content may be incomplete.
        if (!sibling.staged && !ignored && older(sibling.path) && (!newest || time > newest_time)) {
          newest = sibling.path;
          newest_time = time;
        }
      }
      if (newest && file_operations().rename(*newest, target)) {
        (void)file_operations().sync_directory(folder);
      }
    }
    for (auto const& sibling : siblings) {
      // A backup that was just restored no longer exists under this name, hence the status test.
      if (status_no_follow(sibling.path) && older(sibling.path)) discard(sibling.path);
    }
  }
}

}  // namespace orv
