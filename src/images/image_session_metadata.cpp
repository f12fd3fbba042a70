/*
 * Turns image-task entries of the workspace history into two-line JSONL session files on disk. The
 * hook installed by manage_image_session_sync parses the history, takes the process-wide lock,
 * prepares the canonical sessions folder and hands both to write_image_session_metadata. That
 * function walks the folder once, pairs an entry with at most one path, and then creates the file
 * or rewrites it. Both outcomes go through a staged sibling, so the final name does not show
 * half-written content. An entry that does not qualify is skipped, while an I/O failure ends the
 * run and goes back to the caller.
 */
#include "images/image_session_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "agent_runtime/pi_runtime_state.h"
#include "host/app_handle.h"
#include "host/state_registry.h"
#include "layout/data_folder_layout.h"
#include "support/clock.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/folder_walk.h"
#include "support/guarded.h"
#include "support/hex.h"
#include "support/os_error.h"
#include "support/text.h"
#include "workspace/durable_workspace_state.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Held for the whole of a sync, after the durable state's own lock.
Guarded<std::monostate>& image_session_lock() {
  // A function-local static is constructed on first use, and the language makes that construction
  // thread-safe, so concurrent first syncs share one lock.
  static Guarded<std::monostate> lock;
  return lock;
}

bool is_hyphenated_uuid(std::string_view text) {
  // The length is tested first because the dash positions below only make sense for 36 characters:
  // digit groups of 8, 4, 4, 4 and 12 with dashes at 8, 13, 18 and 23.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// The text forms a UUID is written in: hyphenated, 32 bare digits, braced, or as a URN.
bool parses_as_uuid(std::string_view text) {
  // The length picks the form, as the four lengths differ: 32 bare, 36 hyphenated, 38 with two
  // braces, and 45 with the nine characters of "urn:uuid:" in front (9 + 36).
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex_digit(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45 && starts_with_ignore_ascii_case(text, "urn:uuid:")) return is_hyphenated_uuid(text.substr(9));
  return is_hyphenated_uuid(text);
}

std::string title_of(Json const& message) {
  auto const text = message.find("text");
  // A message without a string text still counts as an image task; it gets the default title
  // instead of being dropped.
  if (text == message.end() || !text->is_string()) return std::string(kImageSessionDefaultTitle);
  auto const& value = text->get_ref<std::string const&>();
  return std::string(truncate_scalars(value, kImageSessionTitleChars));
}

// The first user message that asks for an image directly; its text names the task.
std::optional<std::string> image_task_title(Json const& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto const messages = entry.find("messages");
  if (messages == entry.end() || !messages->is_array() || messages->empty()) return std::nullopt;
  for (Json const& message : *messages) {
    if (!message.is_object()) continue;
    auto const role = message.find("role");
    // Comparing the JSON value itself also covers a role that is not a string: it is simply
    // unequal to "user".
    if (role == message.end() || *role != "user") continue;
    auto const request = message.find("directImageRequest");
    if (request == message.end() || !request->is_object()) continue;
    auto const prompt = request->find("prompt");
    if (prompt == request->end() || !prompt->is_string()) continue;
    return title_of(message);
  }
  return std::nullopt;
}

bool is_existing_absolute_folder(Json const& entry) {
  auto const workspace = entry.find("workspace");
  if (workspace == entry.end() || !workspace->is_string()) return false;
  auto const& text = workspace->get_ref<std::string const&>();
  if (text.empty()) return false;
  fs::path const path(text);
  std::error_code error;
  // The error_code overload reports an unreachable path as false instead of throwing, so a
  // workspace that was deleted or cannot be inspected just skips its entry.
  return path.is_absolute() && fs::is_directory(path, error);
}

// A session file as read for the rewrite check: missing, too large to consider, or its bytes.
struct SessionFileRead {
  enum class Kind { Missing, TooLarge, Bytes } kind = Kind::Missing;
  std::string bytes;
};

Result<SessionFileRead> read_session_file(fs::path const& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    // ENOENT alone means "create the file". Any other open failure is an error, including a link
    // at the final component, which O_NOFOLLOW refuses; treating those as missing would send the
    // caller down the wrong path.
    if (errno == ENOENT) return SessionFileRead{};
    return std::unexpected(last_os_error_text());
  }
  struct stat info {};
  // The size comes from the open descriptor, so it describes the file that is read below even if
  // the path is renamed in between.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_os_error_text());
  if (static_cast<std::uint64_t>(info.st_size) > kImageSessionRewriteMaxBytes) {
    return SessionFileRead{SessionFileRead::Kind::TooLarge, {}};
  }
  std::string bytes;
  char buffer[16'384];
  // The bound is inclusive so that a file of exactly 65536 bytes is accepted: four full reads of
  // 16384 reach it, and a fifth must run to see the end of the file or the excess. The buffer thus
  // stays at or below 81920 bytes.
  while (bytes.size() <= kImageSessionRewriteMaxBytes) {
    ssize_t const got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the call before it delivered data; the same read is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // A file that grew past the limit while it was read is left alone like any large file.
  if (bytes.size() > kImageSessionRewriteMaxBytes) return SessionFileRead{SessionFileRead::Kind::TooLarge, {}};
  return SessionFileRead{SessionFileRead::Kind::Bytes, std::move(bytes)};
}

// The session file with its "jsonl" extension replaced by `extension`.
fs::path sibling_with_extension(fs::path const& session_file, std::string_view extension) {
  fs::path sibling = session_file;
  // For "a.jsonl" and "jsonl.image-identity-backup" this gives "a.jsonl.image-identity-backup", as
  // replace_extension supplies the dot. That name no longer ends in ".jsonl", so
  // collect_session_files does not take a backup for a session.
  sibling.replace_extension(std::string(extension));
  return sibling;
}

// A staged sibling of the one scheme, which the start-up sweep of the sessions tree knows.
Result<fs::path> staging_path(fs::path const& session_file) {
  return temporary_sibling_path(session_file, kStagedSiblingKind);
}

bool exists_no_follow(fs::path const& path) {
  struct stat info {};
  // lstat looks at the name itself, so a dangling link counts as existing; it would block a hard
  // link just as a file does.
  return ::lstat(path.c_str(), &info) == 0;
}

WriteOptions new_file_options() {
  WriteOptions options;
  options.exclusive = true;
  options.no_follow = true;
  // Content should reach the disk before link or rename gives it its final name; otherwise a crash
  // could leave that name on an incomplete file.
  options.sync = true;
  return options;
}

// Publishes a new session file with a hard link, which never replaces a file another writer created meanwhile.
// False when such a file appeared (the new content is dropped).
Result<bool> publish_new_file(fs::path const& session_file, std::string const& content) {
  auto stage = ORV_TRY(staging_path(session_file));
  FileOperations& files = file_operations();
  if (auto written = files.write_file(stage, content, new_file_options()); !written) {
    (void)files.remove_file(stage);
    return std::unexpected(std::move(written.error()));
  }
  // The link gives the staged content a second name. The staged name is then removed whether or
  // not linking worked, since the final name alone keeps the content.
  auto linked = files.link(stage, session_file);
  (void)files.remove_file(stage);
  if (!linked) {
    // The reason for the failure is found by looking at the target: if the name is taken, another
    // writer came first and that is a normal outcome; otherwise the link error is passed on.
    if (exists_no_follow(session_file)) return false;
    return std::unexpected(std::move(linked.error()));
  }
  // The new name lives in the directory, so the directory has to be synced as well. A failure here
  // is reported although the file is already in place.
  ORV_TRY(files.sync_directory(session_file.parent_path()));
  return true;
}

// Keeps a copy of the bytes about to be replaced, published like a new session file so that a crash never
// leaves a partial backup. The first backup is never overwritten; when it holds other bytes (an earlier
// attempt backed up another content and gave up), a further backup keeps these.
Status back_up_identity(fs::path const& session_file, std::string const& bytes) {
  fs::path const backup = sibling_with_extension(session_file, "jsonl.image-identity-backup");
  // False means a backup already exists; its bytes are then compared, so a repeated attempt on
  // unchanged content does not pile up copies.
  auto made = ORV_TRY(publish_new_file(backup, bytes));
  if (made) return ok();
  // The rewrite limit is enough here, because the bytes to keep came from read_session_file and
  // cannot exceed it. An unreadable or larger backup counts as different and leads to a further
  // one.
  auto existing = read_file_capped(backup, kImageSessionRewriteMaxBytes);
  if (existing && *existing == bytes) return ok();
  auto id = ORV_TRY(uuid_v4());
  ORV_TRY(publish_new_file(sibling_with_extension(session_file, "jsonl.image-identity-backup-" + id), bytes));
  return ok();
}

Status publish_rewrite(fs::path const& session_file, std::string const& original, std::string const& content,
                       ImageSessionOptions const& options) {
  // The backup comes before anything else, so the original bytes exist elsewhere before the rename
  // can replace them. It remains when a later step gives up.
  ORV_TRY(back_up_identity(session_file, original));
  auto stage = ORV_TRY(staging_path(session_file));
  FileOperations& files = file_operations();
  if (auto written = files.write_file(stage, content, new_file_options()); !written) {
    (void)files.remove_file(stage);
    return written;
  }
  if (options.before_publish) options.before_publish(session_file);
  // The second read comes as late as possible, after staging and the hook. A file that vanished,
  // grew past the limit or differs in one byte from the first read belongs to an active writer, so
  // the stage is dropped and the file stays.
  auto again = read_session_file(session_file);
  if (!again || again->kind != SessionFileRead::Kind::Bytes || again->bytes != original) {
    (void)files.remove_file(stage);
    return fail(std::string(kImageSessionChangedText));
  }
  // Unlike the link used for new files, rename replaces the target in one step: a reader sees
  // either the old file or the complete new one.
  if (auto renamed = files.rename(stage, session_file); !renamed) {
    (void)files.remove_file(stage);
    return renamed;
  }
  return files.sync_directory(session_file.parent_path());
}

std::string session_lines(Json const& header, Json const& info) {
  return to_compact_json(header) + "\n" + to_compact_json(info) + "\n";
}

// The header to write for a title-first file with a foreign id, or nothing when the file is to be left alone.
std::optional<Json> rewrite_header(std::string const& bytes, std::string_view key, Json const& history,
                                   std::string& title) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto lines = parse_session_lines(bytes);
  // Exactly two lines means a title and a header with no conversation after them. A third line is
  // real session content, and such a file must not be replaced.
  if (!lines || lines->size() != 2) return std::nullopt;
  Json const& title_line = (*lines)[0];
  Json const& session_line = (*lines)[1];
  if (!title_line.is_object() || !session_line.is_object()) return std::nullopt;
  // A missing type reads as null and fails the comparison. The order matters too: files written
  // here start with the "session" line, so a later sync stops at this test and does not rewrite
  // them again.
  if (title_line.value("type", Json()) != "title" || session_line.value("type", Json()) != "session") {
    return std::nullopt;
  }
  auto const id = session_line.find("id");
  std::string const carried = id != session_line.end() && id->is_string() ? id->get<std::string>() : std::string();
  // The file already has the task's id, or its id is a key of another history entry; taking it
  // over would steal that entry's session.
  if (carried == key || history.contains(carried)) return std::nullopt;
  auto const old_title = title_line.find("title");
  if (old_title != title_line.end() && old_title->is_string() && !old_title->get_ref<std::string const&>().empty()) {
    // A non-empty title in the file wins over the one derived from the message; otherwise the
    // caller's title is left as it came in.
    title = old_title->get<std::string>();
  }
  // Starting from a copy keeps the old header's other members, such as its timestamp and folder;
  // here the id alone is replaced.
  Json header = session_line;
  header["id"] = std::string(key);
  return header;
}

}  // namespace

Status collect_session_files(fs::path const& folder, std::vector<fs::path>& files, std::size_t& counter,
                             std::size_t limit) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return ok();
  // Every entry counts against the limit, links and folders too; a folder that cannot be read fails the walk.
  auto walked = ORV_TRY(walk_folder(folder, FolderWalkOptions{}, [&](FolderWalkEntry const& entry) {
    // The counter is raised before the test, so exactly `limit` entries are allowed: with a limit
    // of 3 the fourth entry stops the walk. Files found so far stay in `files`, but the caller
    // gets a failure.
    if (++counter > limit) return FolderWalkStep::Stop;
    // The suffix ".jsonl" has six characters; a file named just that is a dot file without an
    // extension.
    if (entry.kind == FolderEntryKind::File && entry.name.ends_with(".jsonl") && entry.name.size() > 6) {
      files.push_back(entry.path);
    }
    return FolderWalkStep::Continue;
  }));
  if (walked == FolderWalkStep::Stop) return fail(std::string(kImageSessionWalkLimitText));
  return ok();
}

bool is_image_session_path(fs::path const& sessions_folder, fs::path const& path, std::string_view key) {
  if (!parses_as_uuid(key)) return false;
  std::string const name = path.filename().string();
  // The key is compared as written, without normalising case or form. For key K, "2024_K.jsonl"
  // matches and "K.jsonl" does not, for lack of the underscore.
  if (!is_valid_utf8(name) || !name.ends_with(fmt::format("_{}.jsonl", key))) return false;
  // The parent is resolved rather than the path, because the file may not exist yet. Resolving
  // also follows links among the folders, so a path that leaves the sessions folder through one
  // fails the test.
  auto parent = canonical_path(path.parent_path());
  if (!parent || !path_inside(*parent, sessions_folder)) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return false;
  return true;
}

std::optional<std::vector<Json>> parse_session_lines(std::string_view text) {
  std::vector<Json> values;
  while (!text.empty()) {
    std::size_t const end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final LF the remainder is the last line and the loop ends after it; with one,
    // substr yields an empty view and no extra line appears.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_unicode_whitespace(line).empty()) continue;
    auto value = parse_json(line);
    // One bad line rejects the whole text, which makes rewrite_header leave the file alone rather
    // than drop a line it could not read.
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

std::string image_session_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto const since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  // duration_cast truncates towards zero. For -1.5 s it gives -1, which is greater, so it becomes
  // -2 and the nanoseconds are 500000000; the fraction therefore cannot be negative.
  if (seconds > since_epoch) seconds -= std::chrono::seconds(1);  // floor for times before 1970
  auto const nanos = static_cast<std::uint32_t>((since_epoch - seconds).count());
  CivilDateTime const civil = civil_from_unix_seconds(seconds.count(), nanos);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", civil.year, civil.month, civil.day,
                                 civil.hour, civil.minute, civil.second);
  if (civil.nanosecond != 0) {
    // Tests the shortest form first: 120000000 gives ".120", 120500000 gives ".120500" and 1500
    // gives ".000001500". Zero padding keeps each digit at its decimal place.
    if (civil.nanosecond % 1'000'000 == 0) {
      text += fmt::format(".{:03}", civil.nanosecond / 1'000'000);
    } else if (civil.nanosecond % 1'000 == 0) {
      text += fmt::format(".{:06}", civil.nanosecond / 1'000);
    } else {
      text += fmt::format(".{:09}", civil.nanosecond);
    }
  }
  return text + "+00:00";
}

Status write_image_session_metadata(fs::path const& sessions_folder, Json const& history,
                                    ImageSessionOptions const& options) {
  if (!history.is_object()) return ok();
  std::vector<fs::path> walked;
  std::size_t counter = 0;
  // One walk serves all entries. Running over the limit fails here, before any session file has
  // been touched.
  ORV_TRY(collect_session_files(sessions_folder, walked, counter, options.walk_limit));
  Clock& clock = options.clock ? *options.clock : system_clock();

  // nlohmann::json keeps object members in byte order of their names.
  for (auto const& [key, entry] : history.items()) {
    auto title = image_task_title(entry);
    if (!title) continue;

    std::optional<fs::path> path;
    std::size_t matches = 0;
    for (fs::path const& file : walked) {
      if (is_image_session_path(sessions_folder, file, key)) {
        ++matches;
        path = file;
      }
    }
    // With two or more candidates nothing tells which one belongs to the task, so none is changed.
    if (matches > 1) continue;
    // The path recorded in the entry is a fallback for a file the walk did not find; it is usually
    // one still to be created.
    if (matches == 0) {
      auto const session_path = entry.find("sessionPath");
      if (session_path == entry.end() || !session_path->is_string()) continue;
      path = fs::path(session_path->get<std::string>());
    }
    // A path from the history is plain input, so it must pass the same test as a walked file
    // before anything is read or written there.
    if (!is_image_session_path(sessions_folder, *path, key)) continue;
    // Past this point "workspace" is known to be a string member, which the unchecked entry.at
    // below relies on.
    if (!is_existing_absolute_folder(entry)) continue;

    // This header serves a new file; when an existing file is rewritten, its own adjusted header
    // replaces it.
    Json header = {{"type", "session"},
                   {"version", 3},
                   {"id", key},
                   {"timestamp", image_session_timestamp(clock.now())},
                   {"cwd", entry.at("workspace")}};
    auto read = ORV_TRY(read_session_file(*path));
    if (read.kind == SessionFileRead::Kind::TooLarge) continue;
    bool const rewrite = read.kind == SessionFileRead::Kind::Bytes;
    if (rewrite) {
      // rewrite_header may also change the title in place, so both uses of the title have to come
      // after this call.
      auto kept = rewrite_header(read.bytes, key, history, *title);
      if (!kept) continue;
      if (options.session_is_live && options.session_is_live(key)) continue;
      header = std::move(*kept);
    }

    // The title is written twice, here and as the name in the info line, and both must stay equal.
    header["title"] = *title;
    header["titleSource"] = "user";
    auto info_id = ORV_TRY(uuid_v4());
    Json const info = {{"type", "session_info"},
                       {"id", "image-title-" + info_id},
                       {"parentId", nullptr},
                       {"timestamp", image_session_timestamp(clock.now())},
                       {"name", *title}};
    std::string const content = session_lines(header, info);
    if (rewrite) {
      ORV_TRY(publish_rewrite(*path, read.bytes, content, options));
    } else {
      // A false result is not an error: another writer created the file meanwhile, and its version
      // stays.
      ORV_TRY(publish_new_file(*path, content));
    }
  }
  return ok();
}

Status sync_generated_image_history(AppHandle& app, DurableWorkspaceSnapshot const& snapshot) {
  auto const value = snapshot.values.find(std::string(kGeneratedImageHistoryKey));
  if (value == snapshot.values.end()) return ok();
  auto history = parse_json(value->second);
  // History that is not JSON is treated like no history, so it does not turn the load or save into
  // a failure.
  if (!history) return ok();

  // The guard lives until the function returns, so reading, comparing and publishing by two syncs
  // in this process cannot interleave.
  auto guard = image_session_lock().lock();
  if (!guard) return fail(std::string(kImageSessionLockText));

  fs::path const sessions = ORV_TRY(resolve_data_folder(app)).agent_sessions();
  std::error_code error;
  // The folder has to exist before it can be resolved; one that is already there is not an error.
  fs::create_directories(sessions, error);
  if (error) return fail(os_error_text(error.value()));
  // is_image_session_path compares resolved parents with this path, so an unresolved one would
  // make valid files look as if they lay outside.
  auto canonical = ORV_TRY(canonical_path(sessions));

  ImageSessionOptions options;
  // Without a runtime registry the callback stays empty, and rewrites go ahead without asking.
  if (auto runtimes = app.state().try_get<PiRuntimeState>()) {
    options.session_is_live = [runtimes](std::string_view id) {
      auto processes = runtimes->lock();
      // A registry that cannot be read may hold the session: leave its file for a later sync.
      if (!processes) return true;
      return (*processes)->contains(std::string(id));
    };
  }
  return write_image_session_metadata(canonical, *history, options);
}

void manage_image_session_sync(AppHandle& app) {
  auto state = app.state().try_get<DurableWorkspaceState>();
  if (!state) return;
  // The callback captures nothing and works on the handle passed at call time. The state must
  // already be managed when this function runs; otherwise no hook is installed.
  state->sync_generated_image_history = [](AppHandle& owner, DurableWorkspaceSnapshot const& snapshot) {
    return sync_generated_image_history(owner, snapshot);
  };
}

}  // namespace orv
