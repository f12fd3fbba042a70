/*
 * Rewrites session files that begin with a title record into a form that begins with the session
 * header. A run takes the lock, stops if the marker exists, collects the candidates, skips
 * remembered failures and converts the rest one by one. Each conversion checks the first two
 * records, builds the new text in memory, writes it to a staging file, secures a backup of the old
 * bytes and only then swaps the files. The old content is compared with the file on disk after
 * staging and again after the backup, and a difference ends the conversion with the original left
 * in place. Failures become warnings, and a run with any warning writes no marker.
 */
#include "sessions/omp_session_migration.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "sessions/migration_failures.h"
#include "sessions/session_file.h"
#include "sessions/session_folder_migrations.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/json.h"
#include "support/os_error.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Records are read as the older tool's JSON library read them: a repeated key takes its last value.
constexpr JsonReadOptions kOmpJsonOptions{.max_depth = 128, .allow_duplicate_keys = true};
constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
constexpr std::string_view kHeaderLabel = "session 头";
constexpr std::string_view kBodyLabel = "正文";
constexpr std::size_t kHeaderReadBufferBytes = 8192;

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The first two records of a file, line by line through an 8 KiB buffer: each line with its ending.
class OmpHeaderReader {
 public:
  // The descriptor is borrowed: the caller keeps it open while reading and closes it afterwards.
  OmpHeaderReader(int fd, std::size_t max_line_bytes) : fd_(fd), max_line_bytes_(max_line_bytes) {}

  // The next line that is not blank; nothing at the end of the file; or an error text.
  Result<std::optional<std::string>> next_record_line() {
    while (true) {
      std::string line;
      bool ended = false;
      while (!ended) {
        // The buffer is refilled only once it is used up, and start_ and end_ survive between
        // calls, so bytes read beyond the first record are there for the second.
        if (start_ == end_) {
          ssize_t count = 0;
          do {
            count = ::read(fd_, buffer_, sizeof buffer_);
          } while (count < 0 && errno == EINTR);
          if (count < 0) return fail(fmt::format("无法读取旧 OMP 会话：{}", last_os_error_text()));
          // At the end of the file the loop leaves with ended still false, and what was gathered
          // so far counts as a last line without a line feed.
          if (count == 0) break;
          start_ = 0;
          end_ = static_cast<std::size_t>(count);
        }
        auto const* found = static_cast<char const*>(std::memchr(buffer_ + start_, '\n', end_ - start_));
        // The line feed is taken along: with "ab\ncd" in the buffer the first take is 3 bytes and
        // the next 2, after which the buffer is refilled to find the rest of the line.
        std::size_t const take = found ? static_cast<std::size_t>(found - (buffer_ + start_)) + 1 : end_ - start_;
        line.append(buffer_ + start_, take);
        start_ += take;
        ended = found != nullptr;
        // Stop reading a line that is already too long: the file is refused either way.
        if (line.size() > max_line_bytes_) return fail(std::string("旧 OMP 会话头记录超过 1 MiB 安全上限"));
      }
      // Even a blank line holds its line feed, so an empty string can only mean the end of the
      // file.
      if (line.empty()) return std::optional<std::string>();
      // Checked on the whole line, not per buffer fill, because a character of several bytes may
      // be split between two reads.
      if (!is_valid_utf8(line)) return fail(fmt::format("无法读取旧 OMP 会话：{}", kNotUtf8Text));
      if (!is_blank(line)) return std::optional<std::string>(std::move(line));
      // A blank line without a line feed was the last one, so there is nothing more to look for.
      if (!ended) return std::optional<std::string>();
    }
  }

 private:
  int fd_;
  std::size_t max_line_bytes_;
  char buffer_[kHeaderReadBufferBytes];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

Result<Json> parse_omp_record(std::string_view line, std::string_view label) {
  auto parsed = parse_json(line, kOmpJsonOptions);
  if (!parsed) return fail(fmt::format("旧 OMP {}记录不是有效 JSON：{}", label, parsed.error()));
  if (!parsed->is_object()) return fail(fmt::format("旧 OMP {}记录不是 JSON 对象", label));
  return std::move(*parsed);
}

bool is_text(Json const& object, char const* key) {
  auto const found = object.find(key);
  return found != object.end() && found->is_string();
}

// The lines of a file without their endings (LF, and a CR before it), blank lines left out.
std::vector<std::string_view> record_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t const end = text.find('\n');
    // Without a line feed, end is npos and substr takes all that remains, so an unfinished last
    // line is kept as a record.
    std::string_view line = text.substr(0, end);
    // "a\r\n" gives "a", but a closing "a\r" with no line feed keeps its carriage return.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> read_whole(fs::path const& path, std::uint64_t max_bytes) {
  auto content = read_file_capped(path, max_bytes);
  // Only the size error is reworded here. Other errors pass through as they are, and
  // convert_omp_session tells the two apart by how the text begins.
  if (!content && content.error() == kFileTooLargeText) return fail(std::string("旧 OMP 会话超过 256 MiB 安全上限"));
  return content;
}

void remove_quietly(fs::path const& path) { (void)file_operations().remove_file(path); }

std::mutex& migration_lock() {
  // A plain mutex: a run that ended by an exception has released it, so the next run takes it all the same.
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<std::string> collect_omp_session_files(fs::path const& folder, std::vector<fs::path>& paths,
                                                     std::size_t max_candidates) {
  return scan_session_files(folder, paths, max_candidates,
                            {.unreadable = "无法读取旧 OMP 会话目录：", .too_many = "旧 OMP 会话数量超过 20,000 条安全上限"});
}

// The caller must pass the bytes the session file holds now, since they are both what gets stored
// and what an existing backup is measured against.
Result<fs::path> ensure_omp_backup(fs::path const& path, std::string_view old_content) {
  fs::path backup = path;
  backup.replace_extension(kSessionBackupExtension);
  struct stat status {};
  if (::stat(backup.c_str(), &status) == 0) {
    auto existing = read_file_text(backup);
    if (!existing) return fail(fmt::format("无法读取旧 OMP 备份：{}", existing.error()));
    // An equal backup is accepted, so a run that stopped after making the backup but before
    // publishing can be repeated. A different one is never overwritten, as it may be the sole copy
    // of other content.
    if (*existing != old_content) return fail(std::string("旧 OMP 备份与当前会话不一致，已停止转换"));
    return backup;
  }
  // Written whole under a temporary name first, so a failed write never leaves a partial backup that every
  // later run would find unequal; the rename does not replace a backup that appeared meanwhile.
  auto const temporary = temporary_sibling_path(backup, kStagedSiblingKind);
  if (!temporary) return fail(fmt::format("无法保留旧 OMP 会话备份：{}", temporary.error()));
  auto written = write_file(*temporary, old_content, WriteOptions{.exclusive = true});
  if (!written) {
    remove_quietly(*temporary);
    return fail(fmt::format("无法写入旧 OMP 会话备份：{}", written.error()));
  }
  if (::renameat2(AT_FDCWD, temporary->c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) != 0) {
    // The error text is taken before the cleanup, because removing the temporary file may change
    // errno.
    std::string const text = last_os_error_text();
    remove_quietly(*temporary);
    return fail(fmt::format("无法保留旧 OMP 会话备份：{}", text));
  }
  return backup;
}

// Expects staging to hold the complete new content and the legacy backup to exist already, because
// the last fallback depends on that backup.
Status publish_converted_session(fs::path const& path, fs::path const& staging, std::string_view old_content) {
  auto first = file_operations().rename(staging, path);
  if (first) return ok();
  // Until the retry has put the new file in place, the old one keeps a second name as a backup sibling: a
  // crash between the delete and the retry leaves it, and the next start puts it back
  // (sweep_session_temporaries). Where no link can be made the old bytes are still in the legacy backup.
  std::optional<fs::path> aside;
  // aside is set only after the folder has been synced, so the second name has been flushed before
  // the first one is deleted below. Without a usable link the replacement still goes on.
  if (auto sibling = temporary_sibling_path(path, kBackupSiblingKind);
      sibling && file_operations().link(path, *sibling) && file_operations().sync_directory(path.parent_path())) {
    aside = std::move(*sibling);
  }
  auto const drop_aside = [&] {
    if (aside) remove_quietly(*aside);
  };
  // When the delete fails the old session is still at its path, so both the staging file and the
  // extra name can go.
  if (auto removed = file_operations().remove_file(path); !removed) {
    remove_quietly(staging);
    drop_aside();
    return fail(fmt::format("无法替换旧 OMP 会话：{}", removed.error()));
  }
  auto second = file_operations().rename(staging, path);
  if (second) {
    drop_aside();
    return ok();
  }
  std::string const text = fmt::format("无法发布 Pi 会话（原始错误：{}，重试错误：{}）", first.error(), second.error());
  // The session file is gone: its old content goes back, so the session stays listed and readable.
  auto restored = write_file(path, old_content, WriteOptions{.exclusive = true});
  if (restored) {
    remove_quietly(staging);
    drop_aside();
    return fail(text);
  }
  // Neither the staging file nor the extra name is removed on this path: the session's own name is
  // gone, and they are the copies left next to the legacy backup.
  fs::path backup = path;
  backup.replace_extension(kSessionBackupExtension);
  return fail(fmt::format("{}；原会话也无法恢复：{}，转换结果保留在 {}，原内容保留在 {}", text, restored.error(),
                          path_text(staging), path_text(backup)));
}

// Works in an order that leaves the session file untouched until publish_converted_session: check
// the head, read and parse everything, stage, compare, back up, compare again, publish. Each error
// return between staging and publishing deletes the staging file first.
Result<bool> convert_omp_session(fs::path const& path, OmpMigrationOptions const& options) {
  Json title_record;
  Json header;
  {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe. The inner
    // scope closes the descriptor before the file is read again as a whole.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail(fmt::format("无法打开旧 OMP 会话：{}", last_os_error_text()));
    OmpHeaderReader reader(fd.get(), options.max_header_line_bytes);
    auto first = ORV_TRY(reader.next_record_line());
    if (!first) return false;
    auto parsed_title = parse_json(*first, kOmpJsonOptions);
    // A first record that is not JSON, not an object or of another type means the file has some
    // other form, which is no error. This needs only the first record, so such files are not read
    // whole.
    if (!parsed_title || !parsed_title->is_object() || parsed_title->value("type", Json()) != "title") return false;
    title_record = std::move(*parsed_title);

    // From here on the file counts as title-first, so whatever is missing or malformed is an error
    // and no longer a plain false.
    auto second = ORV_TRY(reader.next_record_line());
    if (!second) return fail(std::string("旧 OMP 会话缺少 session 头记录"));
    header = ORV_TRY(parse_omp_record(*second, kHeaderLabel));
    if (header.value("type", Json()) != "session") return fail(std::string("旧 OMP 会话第二条记录不是 session 头"));
    if (!is_text(header, "id") || is_blank(header["id"].get_ref<std::string const&>())) {
      return fail(std::string("旧 OMP session 头缺少有效 id"));
    }
  }

  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(fmt::format("无法读取旧 OMP 会话元数据：{}", last_os_error_text()));
  // Refuses an oversized file by its metadata before any of it is loaded. read_whole applies the
  // same limit again, in case the file grows in between.
  if (static_cast<std::uint64_t>(status.st_size) > options.max_file_bytes) {
    return fail(std::string("旧 OMP 会话超过 256 MiB 安全上限"));
  }
  auto old_content = read_whole(path, options.max_file_bytes);
  if (!old_content) {
    // read_whole has already worded its size error in full, so that one passes unchanged, and
    // other errors get their prefix below.
    if (old_content.error().starts_with("旧 OMP")) return fail(std::move(old_content.error()));
    return fail(fmt::format("无法读取旧 OMP 会话：{}", old_content.error()));
  }
  if (!is_valid_utf8(*old_content)) return fail(std::string("会话不是 UTF-8 JSONL"));

  std::string title;
  if (is_text(title_record, "title")) {
    title = title_record["title"].get<std::string>();
    // Line breaks become spaces so that the name stays on one line: "a\r\nb" turns into "a", two
    // spaces and "b". A title that is blank after trimming counts as none.
    for (char& c : title) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    title = std::string(trim_unicode_whitespace(title));
  }
  bool const header_titled = is_text(header, "title") && !is_blank(header["title"].get_ref<std::string const&>());
  std::optional<std::string> const header_timestamp =
      is_text(header, "timestamp") ? std::optional(header["timestamp"].get<std::string>()) : std::nullopt;
  // A title already in the header wins. The one from the title record fills in only when the
  // header's is missing, blank or not text.
  if (!header_titled && !title.empty()) {
    header["title"] = title;
    header["titleSource"] = kOmpTitleSource;
  }

  // Blank lines are dropped here just as OmpHeaderReader drops them, so entries 0 and 1 are the
  // title and the header, and the body starts at 2 in both loops below.
  auto const lines = record_lines(*old_content);
  bool has_session_info = false;
  std::optional<std::string> last_id;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    // Each body record is parsed before anything is written, so a single bad line fails the
    // conversion while the disk is still unchanged.
    auto record = ORV_TRY(parse_omp_record(lines[i], kBodyLabel));
    if (record.value("type", Json()) == "session_info") has_session_info = true;
    // Ends as the id of the last record that has a non-empty one, which becomes the parent of the
    // name entry added at the end.
    if (is_text(record, "id") && !record["id"].get_ref<std::string const&>().empty()) last_id = record["id"];
  }

  std::string output;
  output.reserve(old_content->size() + title.size() + 128);
  // The title record is left out and the header is written anew from its parsed form. Body lines
  // are copied as text, so their key order and number spelling survive; only blank lines and CR LF
  // endings are lost.
  output += to_compact_json(header);
  output += '\n';
  for (std::size_t i = 2; i < lines.size(); ++i) {
    output += lines[i];
    output += '\n';
  }
  // Adds the title as an entry of its own, unless the body already has a session_info record,
  // which would otherwise be followed by an older name. The time comes from the title's updatedAt,
  // else the header's timestamp, else a fixed fallback.
  if (!title.empty() && !has_session_info) {
    auto const uuid = uuid_v4();
    if (!uuid) return fail(fmt::format("无法创建 Pi 会话暂存文件：{}", uuid.error()));
    std::string timestamp = is_text(title_record, "updatedAt") ? title_record["updatedAt"].get<std::string>()
                                                                : header_timestamp.value_or(std::string(kUnknownEntryTimestamp));
    output += to_compact_json(Json{{"id", std::string(kOmpNameEntryPrefix) + *uuid},
                                   {"name", title},
                                   {"parentId", last_id ? Json(*last_id) : Json(nullptr)},
                                   {"timestamp", std::move(timestamp)},
                                   {"type", "session_info"}});
    output += '\n';
  }

  auto const staged = temporary_sibling_path(path, kStagedSiblingKind);
  if (!staged) return fail(fmt::format("无法创建 Pi 会话暂存文件：{}", staged.error()));
  fs::path const& staging = *staged;
  {
    // O_EXCL makes the open fail if the name already exists, so a file of someone else is neither
    // truncated nor written into.
    UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return fail(fmt::format("无法创建 Pi 会话暂存文件：{}", last_os_error_text()));
    std::string_view rest = output;
    while (!rest.empty()) {
      // write may take only part of the data. The loop goes on with the rest, repeats an
      // interrupted call and treats a result of zero as an error so that it can't spin forever.
      ssize_t const written = ::write(fd.get(), rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        std::string const text = written < 0 ? last_os_error_text() : "write zero";
        remove_quietly(staging);
        return fail(fmt::format("无法写入 Pi 会话暂存文件：{}", text));
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Flushed before the later rename; otherwise a crash could leave the session's name on a file
    // whose bytes never reached the disk.
    if (::fsync(fd.get()) != 0) {
      std::string const text = last_os_error_text();
      remove_quietly(staging);
      return fail(fmt::format("无法写入 Pi 会话暂存文件：{}", text));
    }
    // The session file's permission bits (its read-only state) go with it.
    struct stat current {};
    // fchmod is not subject to the umask, unlike the 0644 given at creation. A failure is ignored,
    // and the file then keeps its creation mode.
    if (::stat(path.c_str(), &current) == 0) (void)::fchmod(fd.get(), current.st_mode & 07777);
  }
  if (options.after_staging) options.after_staging(path);

  // Compares the full bytes, not the time or size, so a line another program added since the first
  // read stops the conversion instead of being lost.
  auto again = read_whole(path, options.max_file_bytes);
  if (!again || *again != *old_content) {
    remove_quietly(staging);
    return fail(std::string("会话在转换期间发生变化，已保留原文件"));
  }
  if (auto backup = ensure_omp_backup(path, *old_content); !backup) {
    remove_quietly(staging);
    return fail(std::move(backup.error()));
  }
  // Making the backup takes time as well, so the comparison is repeated right before the swap.
  again = read_whole(path, options.max_file_bytes);
  if (!again || *again != *old_content) {
    remove_quietly(staging);
    return fail(std::string("会话在备份后发生变化，已保留原文件"));
  }
  // No cleanup of the staging file is needed here, because publish_converted_session decides
  // whether it is deleted or kept.
  ORV_TRY(publish_converted_session(path, staging, *old_content));
  return true;
}

// The marker is checked while the lock is held, so a second caller in this process waits and then
// sees the marker the first one wrote.
SessionMigrationReport migrate_omp_sessions_in(fs::path const& app_data_dir, OmpMigrationOptions const& options) {
  std::lock_guard hold(migration_lock());
  SessionFolderMigration const migrating(DataFolderLayout(app_data_dir).agent_sessions());
  SessionMigrationReport report;
  DataFolderLayout const data_folder(app_data_dir);
  fs::path const marker = data_folder.omp_session_migration_marker();
  struct stat status {};
  if (::stat(marker.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return report;

  fs::path const failures_file = data_folder.omp_session_migration_failures();
  auto failures = MigrationFailureMemory::load(failures_file);
  std::vector<fs::path> paths;
  // A scan warning doesn't end the run: the files collected so far are still converted, but the
  // warning keeps the marker from being written, so a later run scans again.
  if (auto warning = collect_omp_session_files(data_folder.agent_sessions(), paths, options.max_candidates)) {
    report.warnings.push_back(std::move(*warning));
  }
  bool file_failed = false;
  for (auto const& path : paths) {
    if (failures.still_failing(path)) continue;  // failed before and unchanged since: not read again
    auto const tried = MigrationFailureMemory::stamp_of(path);
    auto converted = convert_omp_session(path, options);
    if (!converted) {
      report.warnings.push_back(fmt::format("{}：{}", path_text(path), converted.error()));
      failures.record(path, tried);
      file_failed = true;
    } else if (*converted) {
      ++report.migrated;
    }
  }
  // Also saved when nothing failed but an old list exists, so entries for files since converted or
  // removed are cleared from it.
  if (file_failed || failures.size() > 0 || fs::exists(failures_file)) (void)failures.save(failures_file);
  // Files skipped as still failing add no warning. If one file fails, the first run writes no
  // marker; if the next run meets only that unchanged file, it writes the marker, and later runs
  // return at once.
  if (report.warnings.empty()) {
    if (auto written = replace_file_content(marker, kOmpMigrationMarkerContent); !written) {
      report.warnings.push_back(fmt::format("无法记录旧 OMP 会话迁移状态：{}", written.error()));
    }
  }
  return report;
}

SessionMigrationReport migrate_omp_sessions(AppHandle& app) {
  auto const data_folder = resolve_data_folder(app);
  if (!data_folder) {
    SessionMigrationReport report;
    report.warnings.push_back(fmt::format("无法定位应用数据目录：{}", data_folder.error()));
    return report;
  }
  return migrate_omp_sessions_in(data_folder->root());
}

}  // namespace orv
