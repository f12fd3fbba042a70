/*
 * Lists, renames and deletes stored sessions on behalf of commands. The command functions pass
 * their arguments on, the middle layer checks them and runs the file work through run_blocking,
 * and the job functions find the one matching file and act on it. Renaming appends a record to the
 * session file, linked to the last entry found there. Deleting removes the session file first,
 * then its attachment folder and backup, and finally the generated images of the thread.
 */
#include "sessions/session_commands.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "host/app_handle.h"
#include "sessions/commands.gen.h"
#include "sessions/session_file.h"
#include "sessions/session_listing.h"
#include "command/command_call.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/text.h"
#include "support/thread_pool.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Lines are read as the runtime's own JSON library reads them: a repeated key takes its last value.

void take_marks(std::optional<std::string_view> id, std::optional<std::string_view> timestamp, LastEntryMarks& marks) {
  // A missing or empty value leaves the earlier mark alone, so id and timestamp may come from
  // different lines. The copies are needed because the views point into parser memory that the
  // next line reuses.
  if (id && !id->empty()) marks.id = std::string(*id);
  if (timestamp && !timestamp->empty()) marks.timestamp = std::string(*timestamp);
}

std::optional<std::string_view> json_text(Json const& object, char const* key) {
  auto const found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get_ref<std::string const&>();
}

// Covers the ranges below U+0020 and from U+007F to U+009F, so tab, line feed, DEL and U+0085 are
// all refused inside a name.
bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

Status write_name_record(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may be partial, so the loop goes on with the remaining bytes. A result of zero
    // counts as failure, which keeps it from looping forever.
    ssize_t const written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return fail(std::string(kSessionNameSaveFailedText));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

// Whether the file's last byte is something other than a line feed (an empty file ends cleanly). The size
// comes from the appending descriptor, the byte through the reading one (an append-only descriptor cannot read).
bool ends_mid_line(int appending, int reading) {
  struct stat status {};
  if (::fstat(appending, &status) != 0 || status.st_size <= 0) return false;
  char last = '\n';
  // The last byte of a 10-byte file is at offset 9. If the read fails the answer is false, and no
  // extra line feed is added.
  return ::pread(reading, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

}  // namespace

Result<std::string> validate_session_name(std::string_view name) {
  std::string_view const trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return fail(std::string(kSessionNameInvalidText));
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < trimmed.size();) {
    // decode_utf8_at moves offset forward, which is why the loop has no step of its own. The limit
    // counts characters, not bytes, so "é" counts once although it takes two bytes.
    char32_t const c = decode_utf8_at(trimmed, offset);
    if (++count > kMaxSessionNameScalars || is_control_character(c)) return fail(std::string(kSessionNameInvalidText));
  }
  return std::string(trimmed);
}

// A file matches by its thread id, its session id or its task id, and is added once even when
// several of them agree. Files without a readable summary are passed over.
void collect_matching_session_files(fs::path const& folder, std::string_view wanted, std::vector<fs::path>& paths,
                                    std::size_t& counter) {
  SessionSummaryReader reader;
  walk_session_files(folder, counter, [&](fs::path const& path) {
    auto const summary = reader.read(path);
    if (!summary) return;
    if (session_thread_id(summary->session_id, summary->task_id) == wanted || summary->session_id == wanted ||
        summary->task_id == wanted) {
      paths.push_back(path);
    }
  });
}

Result<std::optional<fs::path>> find_session_file(fs::path const& sessions_dir, std::string_view wanted) {
  std::vector<fs::path> paths;
  std::size_t counter = 0;
  collect_matching_session_files(sessions_dir, wanted, paths, counter);
  // With several matches it is unclear which file is meant, so the caller gets an error and
  // nothing is renamed or deleted.
  if (paths.size() > 1) return fail(std::string(kSessionIdNotUniqueText));
  if (paths.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(paths.front()));
}

// Goes through all lines and keeps the latest non-empty id and timestamp. Lines that are not JSON
// objects are skipped, so a half-written last line does no harm.
LastEntryMarks read_last_entry_marks(int fd) {
  LastEntryMarks marks;
  simdjson::dom::parser parser;
  // 127: any text the fast parser refuses is read again by the program's own reader, which decides.
  if (parser.allocate(SessionLineReader::kBufferBytes, kSessionLineJsonOptions.max_depth - 1) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
  SessionLineReader lines(fd);
  while (auto line = lines.next()) {
    simdjson::dom::element document;
    // The false tells simdjson not to copy the text, so the line reader's buffer must have
    // readable padding behind each line.
    auto const error = parser.parse(line->text.data(), line->text.size(), false).get(document);
    if (error == simdjson::SUCCESS) {
      simdjson::dom::object object;
      if (document.get_object().get(object) != simdjson::SUCCESS) continue;
      std::optional<std::string_view> id;
      std::optional<std::string_view> timestamp;
      for (auto field : object) {  // a repeated key: the last one counts
        if (field.key == "id") id = field.value.is_string() ? std::optional(std::string_view(field.value)) : std::nullopt;
        if (field.key == "timestamp") {
          timestamp = field.value.is_string() ? std::optional(std::string_view(field.value)) : std::nullopt;
        }
      }
      take_marks(id, timestamp, marks);
      continue;
    }
    // Text that is not valid UTF-8 ends the scan with the marks found so far, whereas a line that
    // is merely bad JSON is skipped and reading goes on.
    if (!simdjson::validate_utf8(line->text.data(), line->text.size())) break;
    auto const entry = parse_json(line->text, kSessionLineJsonOptions);
    if (!entry || !entry->is_object()) continue;
    take_marks(json_text(*entry, "id"), json_text(*entry, "timestamp"), marks);
  }
  return marks;
}

// The name is written as given, so callers must run validate_session_name first. Two descriptors
// are used because the appending one is write-only, while the marks and the last byte have to be
// read.
Status append_session_name(fs::path const& session_file, std::string_view name) {
  UniqueFd reading(::open(session_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!reading.valid()) return fail(std::string(kSessionMissingText));
  LastEntryMarks const marks = read_last_entry_marks(reading.get());
  auto const uuid = uuid_v4();
  if (!uuid) return fail(std::string(kSessionNameSaveFailedText));
  Json const entry = {
      {"id", std::string(kSessionNameEntryPrefix) + *uuid},
      {"name", std::string(name)},
      {"parentId", marks.id ? Json(*marks.id) : Json(nullptr)},
      {"timestamp", marks.timestamp.value_or(std::string(kUnknownEntryTimestamp))},
      {"type", "session_info"},
  };
  // Appended, never rewritten: the runtime may be adding lines to the same file at this moment.
  UniqueFd appending(::open(session_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
  if (!appending.valid()) return fail(std::string(kSessionNotWritableText));
  std::string record = to_compact_json(entry) + "\n";
  // If the file ends in an unfinished line, the record starts with a line feed, so the new entry
  // doesn't run into that line. It goes out in the same buffer as the entry, and O_APPEND places
  // each write at the current end of the file.
  if (ends_mid_line(appending.get(), reading.get())) record.insert(0, "\n");
  if (auto written = write_name_record(appending.get(), record); !written) return written;
  if (::fsync(appending.get()) != 0) return fail(std::string(kSessionNameSaveFailedText));
  return ok();
}

// Returns false when no session matches, and an error when several match or the append fails.
Result<bool> pi_session_rename_job(fs::path const& sessions_dir, std::string_view session_id, std::string_view name) {
  auto found = find_session_file(sessions_dir, session_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  if (auto appended = append_session_name(**found, name); !appended) return fail(std::move(appended.error()));
  return true;
}

Result<bool> pi_session_delete_job(fs::path const& sessions_dir, std::string_view session_id) {
  auto found = find_session_file(sessions_dir, session_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  fs::path const& file = **found;

  struct stat status {};
  // lstat examines the entry itself, so a link is refused and not followed.
  if (::lstat(file.c_str(), &status) == 0 && (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode))) {
    return fail(std::string(kSessionFileUnusableText));
  }
  // The session file goes first: if that fails, the attachments and the backup are still
  // untouched.
  if (!file_operations().remove_file(file)) return fail(std::string(kSessionDeleteFailedText));

  // The attachment folder goes only when it is a folder of its own; a link to one stays, and so does its target.
  fs::path attachments = file;
  // The attachment folder has the session file's name without its extension: "a.jsonl" goes with
  // the folder "a".
  attachments.replace_extension();
  if (::lstat(attachments.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::error_code error;
    fs::remove_all(attachments, error);
    if (error) return fail(std::string(kSessionAttachmentDeleteFailedText));
  }

  fs::path backup = file;
  // Removing the backup is best effort: its result is ignored, so a session that has no backup
  // still counts as deleted.
  backup.replace_extension(kSessionBackupExtension);
  (void)file_operations().remove_file(backup);
  return true;
}

Result<std::size_t> delete_thread_generated_images_job(AppHandle& app, fs::path const& images_dir,
                                                       std::string_view thread_id) {
  // The cleanup is looked up in the application state. When none is registered, zero images are
  // reported as deleted, which is no error.
  auto const cleanup = app.state().try_get<ThreadImageCleanup>();
  if (!cleanup || !cleanup->delete_thread_generated_images_job) return std::size_t{0};
  return cleanup->delete_thread_generated_images_job(images_dir, thread_id);
}

Result<Json> pi_session_rename(AppHandle& app, std::string_view session_id, std::string_view name) {
  std::string id(trim_unicode_whitespace(session_id));
  auto checked = validate_session_name(name);
  if (!checked) return fail(std::move(checked.error()));
  auto sessions = pi_sessions_dir(app);
  if (!sessions) return fail(std::move(sessions.error()));
  auto job = run_blocking<Result<bool>>([sessions = *sessions, id = std::move(id), name = std::move(*checked)] {
    // The results are nested on purpose: the outer one tells whether the job could be run, the
    // inner one how the rename went. They are checked in that order below and give different error
    // texts.
    return Result<Result<bool>>(pi_session_rename_job(sessions, id, name));
  });
  if (!job) return fail(std::string(kSessionRenameJobFailedText));
  if (!*job) return fail(std::move(job->error()));
  return Json(**job);
}

Result<Json> pi_session_delete(AppHandle& app, std::string_view session_id) {
  std::string id(trim_unicode_whitespace(session_id));
  // Checked on the trimmed id and before any file is touched. The length is counted in characters,
  // not bytes.
  if (id.empty() || count_scalar_values(id) > kMaxSessionIdScalars) return fail(std::string(kSessionIdInvalidText));
  auto sessions = pi_sessions_dir(app);
  if (!sessions) return fail(std::move(sessions.error()));
  // The id is copied here and not moved as in pi_session_rename, because the image cleanup below
  // needs it again.
  auto job = run_blocking<Result<bool>>([sessions = *sessions, id] {
    return Result<Result<bool>>(pi_session_delete_job(sessions, id));
  });
  if (!job) return fail(std::string(kSessionDeleteJobFailedText));
  if (!*job) return fail(std::move(job->error()));
  bool const session_removed = **job;

  // The images go after the session files, also when no session file was found.
  auto const app_data = app.app_data_dir();
  if (app_data.empty()) return fail(std::string(kAppDataUnavailableText));
  // app is captured by reference, so it must outlive the job, while the folder path and the id are
  // held by value.
  auto images = run_blocking<Result<std::size_t>>([&app, images_dir = app_data / kGeneratedImagesFolderName, id] {
    return Result<Result<std::size_t>>(delete_thread_generated_images_job(app, images_dir, id));
  });
  if (!images) return fail(std::string(kImageCleanupJobFailedPrefix) + images.error());
  if (!*images) return fail(std::move(images->error()));
  // True when either step removed something, so leftover images of a session whose file is already
  // gone still count as a deletion.
  return Json(session_removed || **images > 0);
}

Result<OrderedJson> pi_session_list_command(CommandCall& call, PiSessionListArgs&) {
  // ORV_TRY returns the listing's error early; otherwise the list is converted to Json for the
  // reply.
  return Json(ORV_TRY(list_pi_sessions(call.app())));
}

Result<OrderedJson> pi_session_rename_command(CommandCall& call, PiSessionRenameArgs& args) {
  return pi_session_rename(call.app(), args.session_id, args.name);
}

Result<OrderedJson> pi_session_delete_command(CommandCall& call, PiSessionDeleteArgs& args) {
  return pi_session_delete(call.app(), args.session_id);
}

}  // namespace orv
