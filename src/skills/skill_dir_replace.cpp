#include "skills/skill_dir_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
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

// One attempt; its failure text is the finished message.
Status replace_once(fs::path const& source, fs::path const& target) {
  std::error_code error;
  bool const target_exists = fs::exists(target, error);  // follows links, as "resolves" does
  std::optional<fs::path> backup;
  if (target_exists) {
    backup = skill_backup_path(target);
    if (entry_present(*backup)) {
      (void)remove_skill_tree(*backup);
      if (entry_present(*backup)) backup = skill_unique_backup_path(target);
    }
    if (auto moved = file_operations().rename(target, *backup); !moved) return moved;
  }
  auto const placed = file_operations().rename(source, target);
  if (!placed) {
    if (!backup) return fail(fmt::format("无法替换已安装的 Skill 目录：{}", placed.error()));
    auto const restored = file_operations().rename(*backup, target);
    if (restored) return fail(fmt::format("无法替换已安装的 Skill 目录：{}", placed.error()));
    return fail(fmt::format("无法替换已安装的 Skill 目录（替换失败：{}；回滚备份也失败：{}，备份保留在 {}）", placed.error(),
                            restored.error(), utf8_lossy(backup->string())));
  }
  (void)remove_skill_tree(backup ? *backup : skill_backup_path(target));
  return ok();
}

}  // namespace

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
