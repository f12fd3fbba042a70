#include "workspace/staged_write.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/crypto.h"
#include "support/files.h"
#include "support/panic.h"
#include "support/text.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

void discard(fs::path const& path) { (void)file_operations().remove_file(path); }

bool exists_no_follow(fs::path const& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

fs::path staged_sibling_path(fs::path const& target, std::string_view suffix) {
  auto id = uuid_v4();
  if (!id) {
    panic(fmt::format("no random id for a staged file: {}", id.error()));
  }
  auto const component = target.filename().native();
  bool const has_component = !component.empty() && component != "." && component != "..";
  bool const named = has_component && is_valid_utf8(component);
  auto const sibling = fmt::format(".{}.orvendale-{}-{}", named ? std::string_view(component) : "output", suffix, *id);
  // Without a final component the sibling goes inside the path as given.
  if (!has_component) {
    return target / sibling;
  }
  return target.parent_path() / sibling;
}

Status write_file_staged(fs::path const& target, std::string_view bytes) {
  auto const staged = staged_sibling_path(target, "staged");
  // The replacement by rename is what matters here, not durability across a power loss.
  auto written = write_file(staged, bytes, WriteOptions{.sync = false});
  if (!written) {
    discard(staged);
    return written;
  }
  return commit_staged_file(staged, target);
}

Status copy_file_staged(fs::path const& source, fs::path const& target) {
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
  // A link, a folder or a file at the target all count as existing: the entry itself is set aside.
  bool const had_target = exists_no_follow(target);
  if (had_target) {
    auto set_aside = file_operations().rename(target, backup);
    if (!set_aside) {
      discard(staged);
      return set_aside;
    }
  }

  auto replaced = file_operations().rename(staged, target);
  if (replaced) {
    if (had_target) {
      discard(backup);
    }
    return ok();
  }
  if (!had_target) {
    discard(staged);
    return replaced;
  }
  auto restored = file_operations().rename(backup, target);
  discard(staged);
  if (restored) {
    return replaced;
  }
  return fail(fmt::format("写入目标失败（{}），且回滚备份也失败（{}）：目标文件缺失，备份保留在 {}", replaced.error(),
                          restored.error(), utf8_lossy(backup.native())));
}

}  // namespace orv
