/*
 * Checks a requested session path and returns its canonical form. The checks run from cheap to
 * costly: blank text, absolute path, kind of entry, and last the location below the sessions
 * folder.
 */
#include "sessions/pi_session_path.h"

#include <system_error>

#include "layout/data_folder_layout.h"
#include "support/files.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

Result<std::optional<std::string>> validate_pi_session_path(std::optional<std::string> const& session_path,
                                                            fs::path const& agent_home) {
  if (!session_path) return std::optional<std::string>();
  auto const trimmed = trim_unicode_whitespace(*session_path);
  if (trimmed.empty()) return std::optional<std::string>();
  fs::path const path{std::string(trimmed)};
  if (!path.is_absolute()) return fail("Pi 会话路径必须是绝对路径");
  std::error_code error;
  // Looks at the entry itself, so a symbolic link is refused below even when its target is a
  // regular file.
  auto const status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return fail("Pi 会话文件不存在");
  if (fs::is_directory(status) || fs::is_symlink(status)) return fail("Pi 会话路径不是受支持的普通文件");
  auto const home = fs::canonical(agent_home, error);
  if (error) return fail("Pi 应用会话目录不可用");
  // Resolves ".." and links in parent folders before the containment test: {home}/sessions/../x is
  // judged as {home}/x and refused. The home is made canonical too, so that both sides compare
  // alike.
  auto const canonical = fs::canonical(path, error);
  // A name that is not UTF-8 has no faithful text form: a lossy one would name another file, or none.
  if (error || !is_valid_utf8(canonical.native())) return fail("Pi 会话文件无法解析");
  if (!path_inside(canonical, AgentHomeLayout(home).sessions())) return fail("Pi 会话路径必须位于应用私有 sessions 目录");
  return std::optional<std::string>(path_text(strip_verbatim_prefix(canonical)));
}

}  // namespace orv
