#include "skills/skill_dir_replace.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/files.h"
#include "support/os_error.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;
constexpr std::string_view kBackupMark = ".orvendale-backup";

fs::path folder_of(fs::path const& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// No-follow existence: a dangling link is there too.
bool entry_present(fs::path const& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

Status remove_tree(fs::path const& path, int depth) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return ok();
    return fail(last_os_error_text());
  }
  if (!S_ISDIR(info.st_mode)) return file_operations().remove_file(path);
  // Far deeper than any skill folder may be; stops a runaway recursion on a hostile tree.
  if (depth > 256) return fail(os_error_text(ELOOP));
  std::error_code error;
  Status first = ok();
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (auto removed = remove_tree(it->path(), depth + 1); !removed && first) first = removed;
  }
  if (error) return fail(os_error_text(error.value()));
  if (!first) return first;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error_text());
  return ok();
}

// The swap by two renames, for a file system without an exchange: between them the installed name is empty,
// and a kill there leaves the old folder only in the backup (recover_skill_folders puts it back).
Status replace_by_renames(fs::path const& source, fs::path const& target, bool target_exists) {
  std::optional<fs::path> backup;
  if (target_exists) {
    backup = skill_backup_path(target);
    if (entry_present(*backup)) {
      (void)remove_skill_tree(*backup);
      if (entry_present(*backup)) backup = skill_unique_backup_path(target);
    }
    ORV_TRY(file_operations().rename(target, *backup));
  }
  auto const placed = file_operations().rename(source, target);
  if (!placed) {
    if (!backup) return fail(fmt::format("无法替换已安装的 Skill 目录：{}", placed.error()));
    auto const restored = file_operations().rename(*backup, target);
    if (restored) return fail(fmt::format("无法替换已安装的 Skill 目录：{}", placed.error()));
    return fail(fmt::format("无法替换已安装的 Skill 目录（替换失败：{}；回滚备份也失败：{}，备份保留在 {}）", placed.error(),
                            restored.error(), utf8_lossy(backup->string())));
  }
  (void)file_operations().sync_directory(folder_of(target));
  (void)remove_skill_tree(backup ? *backup : skill_backup_path(target));
  return ok();
}

// One attempt; its failure text is the finished message. An installed folder is swapped with the prepared
// one in a single exchange where the file system has it, so the installed name never stands empty; the old
// folder, now under the prepared folder's name, is deleted afterwards.
Status replace_once(fs::path const& source, fs::path const& target) {
  std::error_code error;
  bool const target_exists = fs::exists(target, error);  // follows links, as "resolves" does
  if (target_exists) {
    auto const exchanged = file_operations().exchange(source, target);
    if (!exchanged) return fail(fmt::format("无法替换已安装的 Skill 目录：{}", exchanged.error()));
    if (*exchanged) {
      (void)file_operations().sync_directory(folder_of(target));
      (void)remove_skill_tree(source);
      (void)remove_skill_tree(skill_backup_path(target));
      return ok();
    }
  }
  return replace_by_renames(source, target, target_exists);
}

// The process id in a staging name of the form "<prefix><anything>-<pid>[-<number>][.tar.gz]"; `fields_after`
// is the count of "-<number>" fields after the pid.
std::optional<pid_t> staging_pid(std::string_view name, int fields_after) {
  if (name.ends_with(".tar.gz")) name.remove_suffix(7);
  for (int field = 0; field <= fields_after; ++field) {
    auto const dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto const number = name.substr(dash + 1);
    if (number.empty() || number.size() > 19 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    if (field == fields_after) {
      long long value = 0;
      for (char c : number) value = value * 10 + (c - '0');
      if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
      return static_cast<pid_t>(value);
    }
    name = name.substr(0, dash);
  }
  return std::nullopt;
}

bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// A staging entry that no running install can still be using.
bool is_dead_staging(std::string_view name) {
  // Named without a pid: the built-in sync's own, made only by the sync at start-up, one at a time, and a
  // connector's "<name>.orvendale-staging", made only when a task starts (never during start-up).
  if (name.starts_with(".orvendale-builtin-") && name.ends_with(".staging")) return true;
  if (name.ends_with(".orvendale-staging")) return true;
  std::optional<pid_t> pid;
  if (name.starts_with(".market-")) pid = staging_pid(name, 0);        // ".market-<id>-<pid>[.tar.gz]"
  else if (name.starts_with(".upload-")) pid = staging_pid(name, 1);   // ".upload-<name>-<pid>-<ms>"
  return pid && !process_runs(*pid);
}

struct Backup {
  fs::path path;
  struct timespec changed{};
};

}  // namespace

void recover_skill_folders(fs::path const& skills) {
  std::map<std::string, std::vector<Backup>> backups;  // by the installed folder's name
  std::vector<fs::path> dead;
  std::error_code error;
  for (fs::directory_iterator it(skills, error), end; !error && it != end; it.increment(error)) {
    std::string const name = it->path().filename().native();
    if (is_dead_staging(name)) {
      dead.push_back(it->path());
      continue;
    }
    auto const mark = name.rfind(kBackupMark);
    if (mark == std::string::npos || mark == 0) continue;
    auto const tail = std::string_view(name).substr(mark + kBackupMark.size());
    // Exactly the plain name or "-<pid>-<ns>".
    if (!tail.empty() && !(tail.starts_with('-') && staging_pid(name, 1))) continue;
    struct stat info{};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    backups[name.substr(0, mark)].push_back(Backup{it->path(), info.st_ctim});
  }
  for (auto const& path : dead) (void)remove_skill_tree(path);
  for (auto& [installed_name, found] : backups) {
    auto const installed = skills / installed_name;
    if (!entry_present(installed)) {
      // The rename aside is the last change of every backup: the newest one holds the folder that was
      // installed when the swap was cut short.
      auto newest = std::ranges::max_element(found, [](Backup const& a, Backup const& b) {
        return std::tie(a.changed.tv_sec, a.changed.tv_nsec) < std::tie(b.changed.tv_sec, b.changed.tv_nsec);
      });
      struct stat info{};
      if (::lstat(newest->path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
          file_operations().rename(newest->path, installed)) {
        (void)file_operations().sync_directory(skills);
        found.erase(newest);
      }
    }
    if (!entry_present(installed)) continue;
    for (auto const& backup : found) (void)remove_skill_tree(backup.path);
  }
}

fs::path skill_backup_path(fs::path const& target) {
  return target.parent_path() / (target.filename().string() + ".orvendale-backup");
}

fs::path skill_unique_backup_path(fs::path const& target) {
  auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto const nanoseconds = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return target.parent_path() /
         fmt::format("{}.orvendale-backup-{}-{}", target.filename().string(), ::getpid(), nanoseconds);
}

Status remove_skill_tree(fs::path const& path) { return remove_tree(path, 0); }

Status replace_skill_dir(fs::path const& source, fs::path const& target, SkillReplaceSleeper const& sleep) {
  static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(400)};
  Status last = ok();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = replace_once(source, target);
    if (last) return last;
    if (attempt + 1 == kAttempts) break;
    auto const pause = kPauses[attempt];
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return last;
}

}  // namespace orv
