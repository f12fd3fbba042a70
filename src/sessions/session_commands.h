#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

class AppHandle;

inline constexpr std::size_t kMaxSessionNameScalars = 200;
inline constexpr std::size_t kMaxSessionIdScalars = 256;
inline constexpr std::string_view kSessionNameEntryPrefix = "pi-name-";
inline constexpr std::string_view kGeneratedImagesFolderName = "generated-images";

inline constexpr std::string_view kSessionIdNotUniqueText = "任务会话标识不唯一，已停止操作";
inline constexpr std::string_view kSessionNameInvalidText = "任务名称无效，长度不能超过 200 个字符";
inline constexpr std::string_view kSessionMissingText = "任务会话不存在";
inline constexpr std::string_view kSessionNotWritableText = "任务会话无法写入";
inline constexpr std::string_view kSessionNameSaveFailedText = "任务名称保存失败";
inline constexpr std::string_view kSessionRenameJobFailedText = "任务名称保存异常";
inline constexpr std::string_view kSessionIdInvalidText = "任务会话标识无效";
inline constexpr std::string_view kSessionFileUnusableText = "任务会话文件不可用";
inline constexpr std::string_view kSessionDeleteFailedText = "任务会话删除失败";
inline constexpr std::string_view kSessionAttachmentDeleteFailedText = "任务会话附件删除失败";
inline constexpr std::string_view kSessionDeleteJobFailedText = "任务删除异常";
inline constexpr std::string_view kAppDataUnavailableText = "无法读取应用数据目录";
inline constexpr std::string_view kImageCleanupJobFailedPrefix = "生成图片清理异常：";

// The trimmed name: 1 to 200 characters, none below U+0020 or in U+007F..U+009F.
Result<std::string> validate_session_name(std::string_view name);

// Walks the folder tree like the listing and collects every session file whose thread id, session id or task
// id equals `wanted` byte for byte.
void collect_matching_session_files(std::filesystem::path const& folder, std::string_view wanted,
                                    std::vector<std::filesystem::path>& paths, std::size_t& counter);
// The one session file that carries `wanted`; nothing when none does; kSessionIdNotUniqueText for several.
Result<std::optional<std::filesystem::path>> find_session_file(std::filesystem::path const& sessions_dir,
                                                               std::string_view wanted);

// What a rename chains its entry to: the last non-empty text `id` and `timestamp` of the file's object lines.
struct LastEntryMarks {
  std::optional<std::string> id;
  std::optional<std::string> timestamp;
};
// Reads an opened session file from its current offset; stops at a line that is not UTF-8.
LastEntryMarks read_last_entry_marks(int fd);

// Appends one session_info entry naming the session. The earlier bytes of the file stay as they are; when
// the file does not end in a line feed (a writer stopped mid-line), one goes before the entry, so the entry
// never joins the unfinished line.
Status append_session_name(std::filesystem::path const& session_file, std::string_view name);

// The jobs behind the commands, for the blocking pool: true when done, false when no session file carries
// the id, or one error text.
Result<bool> pi_session_rename_job(std::filesystem::path const& sessions_dir, std::string_view session_id,
                                   std::string_view name);
// Removes the session file, then its attachment folder (only a real folder, never through a link), then its
// backup (whose failure is ignored).
Result<bool> pi_session_delete_job(std::filesystem::path const& sessions_dir, std::string_view session_id);

// What deleting a session asks of image generation: remove the generated images of a thread from the images
// folder, answering how many were removed, or an error text. Image generation manages one of these; until it
// does, no generated image exists and nothing is removed.
struct ThreadImageCleanup {
  std::function<Result<std::size_t>(std::filesystem::path const& images_dir, std::string_view thread_id)>
      delete_thread_generated_images_job;
};
Result<std::size_t> delete_thread_generated_images_job(AppHandle& app, std::filesystem::path const& images_dir,
                                                       std::string_view thread_id);

// The bodies of the commands; each runs its file work as one job on the blocking pool.
Result<Json> pi_session_rename(AppHandle& app, std::string_view session_id, std::string_view name);
Result<Json> pi_session_delete(AppHandle& app, std::string_view session_id);

}  // namespace orv
