/*
 * Puts a new title into an imported session file by editing the affected lines in memory and then
 * replacing the whole file. A repair settles leftover siblings, reads and splits the text, and
 * lets the type of the first line choose which of two layouts edits the shared `lines` vector.
 * Only the outcome Rewritten leads on to the write; the other outcomes leave the session text as
 * it was. The folder-wide settling runs the same first step for each affected file, and the source
 * lookup shares the reading and splitting.
 */
#include "sessions/title_repair.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "sessions/json_lines.h"
#include "sessions/session_file.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/json.h"
#include "support/os_error.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// One set of options serves both parse_json and JsonLineParser, so a line meets the same limits
// whichever of them reads it.
constexpr JsonReadOptions kSessionJsonOptions{.max_depth = 128, .allow_duplicate_keys = true, .byte_array_members = {}};
constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
constexpr std::string_view kImportNamePrefix = "codex-";

// lstat does not follow links, so a symbolic link counts as an entry even when its target is gone.
bool entry_exists(fs::path const& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Lines without their LF (and a CR before it); no empty line after a final LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a CR that stood before an LF goes: "a\r\nb\r" gives "a" and "b\r". Empty lines in the
    // middle stay, so indexes match the file's lines.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool string_is(Json const& object, char const* key, std::string_view expected) {
  if (!object.is_object()) return false;
  auto const found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<std::string const&>() == expected;
}

std::optional<std::string> string_field(Json const& object, char const* key) {
  if (!object.is_object()) return std::nullopt;
  auto const found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The first check also proves that `record` is an object, which the lookup of "data" relies on;
// string_field copes with a "data" of another kind.
std::optional<std::string> import_source_of(Json const& record) {
  if (!string_is(record, "type", "custom") || !string_is(record, "customType", "foreign_session_import")) {
    return std::nullopt;
  }
  auto const data = record.find("data");
  if (data == record.end()) return std::nullopt;
  return string_field(*data, "sourcePath");
}

// Each CR or LF becomes its own space before the ends are trimmed: "\nFix\r\nbug" gives "Fix", two
// spaces, "bug".
std::string clean_title(std::string_view title) {
  std::string cleaned(title);
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trim_unicode_whitespace(cleaned));
}

Result<std::string> read_session_text(fs::path const& file) {
  auto text = read_file_capped(file, kMaxSessionFileBytes);
  if (!text) return fail(fmt::format("无法读取已迁移会话：{}", text.error()));
  if (!is_valid_utf8(*text)) return fail(fmt::format("无法读取已迁移会话：{}", kNotUtf8Text));
  return text;
}

fs::path sibling_of(fs::path const& file, std::string_view extension) {
  fs::path sibling = file;
  sibling.replace_extension(extension);
  return sibling;
}

// Step 1: a backup left by an interrupted repair goes back in place of a missing file, or away; a staging
// file left beside it holds no content anyone needs (the repair that wrote it never published it).
Status settle_backup(fs::path const& file, fs::path const& backup) {
  if (auto const staging = sibling_of(file, kTitleStagingExtension); entry_exists(staging)) {
    (void)file_operations().remove_file(staging);
  }
  if (!entry_exists(backup)) return ok();
  // A missing file beside a backup means the replacement stopped between its two renames, so the
  // backup is the only copy under a known name. With both present the new file was already
  // published and the backup is the old text.
  if (!entry_exists(file)) {
    if (auto moved = file_operations().rename(backup, file); !moved) {
      return fail(fmt::format("无法恢复标题修复备份：{}", moved.error()));
    }
    return ok();
  }
  if (auto removed = file_operations().remove_file(backup); !removed) {
    return fail(fmt::format("无法清理标题修复备份：{}", removed.error()));
  }
  return ok();
}

// The order carries the guarantee: the staging file is complete and flushed before the old file
// moves aside, and the backup goes only after the new file has its name. Each line gets an LF, so
// the result ends with one even if the source did not.
Status write_through_siblings(fs::path const& file, std::vector<std::string> const& lines) {
  fs::path const staging = sibling_of(file, kTitleStagingExtension);
  fs::path const backup = sibling_of(file, kTitleBackupExtension);

  std::string content;
  for (auto const& line : lines) {
    content += line;
    content += '\n';
  }
  // Created, written and flushed in one step of the file-operations seam (a flush that fails counts as a
  // failed write); a failure of any part leaves no staging file behind.
  if (auto written = file_operations().write_file(
          staging, content, WriteOptions{.mode = 0644, .exclusive = false, .no_follow = true, .sync = true});
      !written) {
    // Whether a staging file exists after the failure decides between the "cannot create" and the
    // "cannot write" text.
    if (!entry_exists(staging)) return fail(fmt::format("无法创建标题修复临时文件：{}", written.error()));
    (void)file_operations().remove_file(staging);
    return fail(fmt::format("无法写入标题修复临时文件：{}", written.error()));
  }
  if (auto saved = file_operations().rename(file, backup); !saved) {
    return fail(fmt::format("无法备份已迁移会话：{}", saved.error()));
  }
  if (auto published = file_operations().rename(staging, file); !published) {
    // Rolls back by giving the old file its name again. If that fails too, the backup must stay,
    // and the message names its path.
    auto restored = file_operations().rename(backup, file);
    (void)file_operations().remove_file(staging);
    if (restored) return fail(fmt::format("无法发布标题修复：{}", published.error()));
    return fail(fmt::format("无法发布标题修复（{}），且回滚备份也失败（{}）：会话文件缺失，备份保留在 {}", published.error(),
                            restored.error(), path_text(backup)));
  }
  (void)file_operations().sync_directory(file.parent_path());
  // A failure here is reported although the new title is already in place; the next repair removes
  // the leftover backup before it reads the file.
  if (auto removed = file_operations().remove_file(backup); !removed) {
    return fail(fmt::format("无法清理标题修复备份：{}", removed.error()));
  }
  return ok();
}

Result<TitleRepairOutcome> repair_title_first(std::vector<std::string_view> const& source, Json first,
                                              std::string_view title, std::vector<std::string>& lines) {
  auto second = parse_json(source[1], kSessionJsonOptions);
  if (!second) return fail(std::string("已迁移会话头格式损坏"));
  if (string_is(first, "title", title) && string_is(*second, "title", title)) return TitleRepairOutcome::Current;
  // A record that is valid JSON but no object cannot hold the title: it counts as damaged.
  if (!first.is_object()) return fail(std::string("已迁移会话标题格式损坏"));
  if (!second->is_object()) return fail(std::string("已迁移会话头格式损坏"));
  first["title"] = title;
  (*second)["title"] = title;
  lines[0] = to_compact_json(first);
  lines[1] = to_compact_json(*second);
  return TitleRepairOutcome::Rewritten;
}

Result<TitleRepairOutcome> repair_header_first(std::vector<std::string_view> const& source, Json header,
                                               std::string_view title, TitleRepairOptions const& options,
                                               std::vector<std::string>& lines) {
  std::optional<std::size_t> last_info;
  Json info;
  std::optional<std::string> last_id;
  std::optional<std::string> source_path;
  // Every line is checked, but only the few records the repair reads are built as documents.
  JsonLineParser parser(kSessionJsonOptions);
  // Starts after the header, so `last_id` is the last non-empty id of a later line and stays empty
  // when none has one. It becomes the parent of an appended name record.
  for (std::size_t i = 1; i < source.size(); ++i) {
    auto facts = parser.facts(source[i]);
    if (!facts) return fail(std::string("已迁移会话正文格式损坏"));
    if (facts->type == "session_info") last_info = i;
    if (facts->id && !facts->id->empty()) last_id = std::move(facts->id);
    // The first import record with a text "sourcePath" wins; custom records of other kinds leave
    // the search open.
    if (!source_path && facts->type == "custom") {
      if (auto record = parser.parse(source[i])) source_path = import_source_of(*record);
    }
  }
  // Another rollout with the same id was imported into this file first: neither is touched.
  if (options.expected_source && source_path && *source_path != *options.expected_source) {
    return TitleRepairOutcome::OtherSource;
  }
  // Only the last name record counts. If an import wrote one and the user's follows it, the user's
  // decides and nothing is changed. A record without a text id is also taken as the user's.
  if (last_info) {
    auto record = parser.parse(source[*last_info]);
    if (!record) return fail(std::string("已迁移会话名称格式损坏"));
    info = std::move(*record);
    auto const id = string_field(info, "id");
    bool const ours = id && (id->starts_with(kImportNamePrefix) || id->starts_with(kTitleRecordPrefix));
    // A name the user gave the session later (pi_session_rename) is current as far as the import goes.
    if (!ours) return TitleRepairOutcome::UserRenamed;
  }

  std::string const cleaned = clean_title(title);
  bool const header_current = string_is(header, "title", cleaned);
  header["title"] = cleaned;
  // An existing name record is edited in place and keeps its id and parent. Without one a record
  // is appended, even when the header title is already right; its id prefix lets the next run
  // recognise it as the import's own.
  if (last_info) {
    bool const name_current = string_is(info, "name", cleaned);
    if (header_current && name_current) return TitleRepairOutcome::Current;
    info["name"] = cleaned;
    lines[*last_info] = to_compact_json(info);
  } else {
    auto const uuid = uuid_v4();
    if (!uuid) return fail(fmt::format("无法创建标题修复临时文件：{}", uuid.error()));
    auto timestamp = string_field(header, "timestamp");
    lines.push_back(to_compact_json(Json{{"id", std::string(kTitleRecordPrefix) + *uuid},
                                         {"name", cleaned},
                                         {"parentId", last_id ? Json(*last_id) : Json(nullptr)},
                                         {"timestamp", timestamp.value_or(std::string(kUnknownEntryTimestamp))},
                                         {"type", "session_info"}}));
  }
  lines[0] = to_compact_json(header);
  return TitleRepairOutcome::Rewritten;
}

}  // namespace

Status settle_title_repair(fs::path const& file) {
  return settle_backup(file, sibling_of(file, kTitleBackupExtension));
}

std::vector<std::string> settle_title_repairs(fs::path const& folder) {
  std::vector<std::string> failures;
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string const name = it->path().filename().native();
    bool const sibling = name.ends_with("." + std::string(kTitleBackupExtension)) ||
                         name.ends_with("." + std::string(kTitleStagingExtension));
    // Paths are collected first because settling renames and removes entries of the folder being
    // listed.
    if (sibling) files.push_back(fs::path(it->path()).replace_extension());  // "<F>.title-…" gives F
  }
  std::ranges::sort(files);
  // A file with both siblings yields the same path twice; sorting puts the two side by side, where
  // std::unique can drop one.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (auto const& file : files) {
    if (auto settled = settle_title_repair(file); !settled) {
      failures.push_back(fmt::format("{}：{}", path_text(file), settled.error()));
    }
  }
  return failures;
}

Result<TitleRepairOutcome> repair_imported_session_title(fs::path const& file, std::string_view title,
                                                         TitleRepairOptions const& options) {
  // Must come before the read: it may put back the very file that is read next.
  ORV_TRY(settle_title_repair(file));

  auto const text = ORV_TRY(read_session_text(file));
  auto const source = split_lines(text);
  if (source.size() < 2) return fail(std::string("已迁移会话格式损坏"));
  auto first = parse_json(source[0], kSessionJsonOptions);
  if (!first) return fail(std::string("已迁移会话标题格式损坏"));

  // `source` holds views into `text`, while `lines` owns copies, so the edits leave the source
  // intact for the parsers.
  std::vector<std::string> lines(source.begin(), source.end());
  auto outcome = string_is(*first, "type", "session")
                     ? repair_header_first(source, std::move(*first), title, options, lines)
                     : repair_title_first(source, std::move(*first), title, lines);
  if (!outcome || *outcome != TitleRepairOutcome::Rewritten) return outcome;
  ORV_TRY(write_through_siblings(file, lines));
  return TitleRepairOutcome::Rewritten;
}

// A kept user name also counts as success here, and with no expected source the outcome
// OtherSource cannot arise.
Status repair_imported_session_title(fs::path const& file, std::string_view title) {
  ORV_TRY(repair_imported_session_title(file, title, TitleRepairOptions{}));
  return ok();
}

std::optional<std::string> imported_session_source(fs::path const& file) {
  auto const text = read_session_text(file);
  if (!text) return std::nullopt;
  for (auto const line : split_lines(*text)) {
    // A cheap text search spares parsing most lines. A message that merely mentions the word
    // passes it and is then turned down by import_source_of; damaged lines are skipped, whereas a
    // repair refuses the file.
    if (line.find("foreign_session_import") == std::string_view::npos) continue;
    auto record = parse_json(line, kSessionJsonOptions);
    if (!record) continue;
    if (auto source = import_source_of(*record)) return source;
  }
  return std::nullopt;
}

}  // namespace orv
