#include "sessions/session_listing.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "layout/data_folder_layout.h"
#include "sessions/session_file.h"
#include "sessions/session_folder_migrations.h"
#include "sessions/simdjson_values.h"
#include "support/files.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

static_assert(SessionLineReader::kLinePadding >= simdjson::SIMDJSON_PADDING);

namespace {

// The entry types whose lines can change a summary; every other line is passed over unparsed.
constexpr std::string_view kEntryTitle = "title";
constexpr std::string_view kEntryCustom = "custom";
constexpr std::string_view kEntrySession = "session";
constexpr std::string_view kEntryMessage = "message";
constexpr std::string_view kEntrySessionInfo = "session_info";

// Lines are read as the runtime's own JSON library reads them: a repeated key takes its last value.

std::optional<std::string> trimmed_non_blank(Json const& object, char const* key) {
  auto const found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto const trimmed = trim_unicode_whitespace(found->get_ref<std::string const&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> text_member(Json const& object, char const* key) {
  auto const found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The words of a user text joined by single spaces, cut to the preview length; nothing when it has none.
std::optional<std::string> preview_of(std::string_view text) {
  std::string joined;
  for (auto const word : split_unicode_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
    if (joined.size() >= kMaxPreviewScalars * 4) break;  // enough for 400 characters of any width
  }
  if (joined.empty()) return std::nullopt;
  return std::string(truncate_scalars(joined, kMaxPreviewScalars));
}

struct SummaryState {
  SessionSummary summary;
  bool session_id_known = false;
};

void apply_entry(Json const& entry, std::string_view type, SummaryState& state) {
  SessionSummary& summary = state.summary;
  if (type == kEntryTitle) {
    if (auto title = trimmed_non_blank(entry, "title")) summary.name = std::move(title);
  } else if (type == kEntryCustom) {
    if (text_member(entry, "customType") != kTaskLinkCustomType) return;
    auto const data = entry.find("data");
    summary.task_id = data != entry.end() && data->is_object() ? non_blank_text(text_member(*data, "taskId")) : std::nullopt;
  } else if (type == kEntrySession) {
    if (!state.session_id_known) {
      if (auto id = text_member(entry, "id")) {
        summary.session_id = std::move(*id);
        state.session_id_known = true;
      }
    }
    if (summary.cwd.empty()) summary.cwd = text_member(entry, "cwd").value_or("");
    if (!summary.name) summary.name = trimmed_non_blank(entry, "title");
  } else if (type == kEntrySessionInfo) {
    summary.name = trimmed_non_blank(entry, "name");
  } else if (type == kEntryMessage) {
    if (summary.preview) return;
    auto const message = entry.find("message");
    if (message == entry.end() || !message->is_object() || text_member(*message, "role") != "user") return;
    auto const content = message->find("content");
    if (content == message->end()) return;
    std::optional<std::string> text;
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      text = first_text_part(*content);
    }
    if (text) summary.preview = preview_of(*text);
  }
}

// The members of a message that the summary reads: `role`, and of `content` a text or, for each part, only its
// `type` and `text` (image data is never copied).
Json message_members(simdjson::dom::element message) {
  if (!message.is_object()) return json_from_simdjson(message);
  Json slim = Json::object();
  for (auto field : simdjson::dom::object(message)) {
    if (field.key == "role") {
      slim["role"] = json_from_simdjson(field.value);
    } else if (field.key == "content") {
      if (!field.value.is_array()) {
        slim["content"] = field.value.is_string() ? json_from_simdjson(field.value) : Json(nullptr);
        continue;
      }
      Json parts = Json::array();
      for (auto part : simdjson::dom::array(field.value)) {
        Json kept = part.is_object() ? Json::object() : Json(nullptr);
        if (part.is_object()) {
          for (auto member : simdjson::dom::object(part)) {
            if (member.key == "type" || member.key == "text") kept[std::string(member.key)] = json_from_simdjson(member.value);
          }
        }
        parts.push_back(std::move(kept));
      }
      slim["content"] = std::move(parts);
    }
  }
  return slim;
}

std::uint64_t modified_seconds(struct stat const& status) {
  return status.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(status.st_mtim.tv_sec) : 0;
}

}  // namespace

std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (!text || trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> first_text_part(Json const& parts) {
  if (!parts.is_array()) return std::nullopt;
  for (auto const& part : parts) {
    if (!part.is_object()) continue;
    auto const type = part.find("type");
    auto const text = part.find("text");
    if (type != part.end() && *type == "text" && text != part.end() && text->is_string()) return text->get<std::string>();
  }
  return std::nullopt;
}

std::string untitled_task_name() { return "未命名任务"; }

std::string session_thread_id(std::string_view session_id, std::optional<std::string> const& task_id) {
  if (!task_id) return std::string(session_id);
  constexpr std::string_view kDraftTask = "draft:";
  constexpr std::string_view kDraftSession = "draft_";
  std::string_view const task = *task_id;
  if (task.starts_with(kDraftTask) && session_id.starts_with(kDraftSession) &&
      session_id.substr(kDraftSession.size()) == task.substr(kDraftTask.size())) {
    return std::string(session_id);
  }
  return *task_id;
}

struct SessionSummaryReader::Impl {
  simdjson::ondemand::parser parser{kMaxSessionFileBytes};
  simdjson::dom::parser document_parser{kMaxSessionFileBytes};
  SessionLineReader lines{-1, 0};
  std::string type;

  Impl() {
    // 127 levels: whatever the fast parser refuses is read again by the program's own reader, which decides.
    if (document_parser.allocate(SessionLineReader::kBufferBytes, kSessionLineJsonOptions.max_depth - 1) != simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
  }

  // The whole line checked as JSON, with the members an entry of its type can contribute.
  std::optional<Json> entry(SessionLine const& line) {
    simdjson::dom::element document;
    if (document_parser.parse(line.text.data(), line.text.size(), false).get(document) != simdjson::SUCCESS) {
      auto parsed = parse_json(line.text, kSessionLineJsonOptions);
      return parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    Json entry = Json::object();
    for (auto field : simdjson::dom::object(document)) {
      entry[std::string(field.key)] = field.key == "message" ? message_members(field.value) : json_from_simdjson(field.value);
    }
    return entry;
  }

  enum class Line { NotUtf8, Skip, Parse };

  // Finds the entry type of a line without building a document: stage one of the parser checks the whole line
  // (UTF-8 included) and the top-level members are stepped over without being read.
  Line classify(SessionLine const& line, bool preview_known) {
    simdjson::ondemand::document document;
    simdjson::padded_string_view const input(line.text.data(), line.text.size(), line.capacity);
    if (parser.iterate(input).get(document) != simdjson::SUCCESS) {
      return simdjson::validate_utf8(line.text.data(), line.text.size()) ? Line::Skip : Line::NotUtf8;
    }
    simdjson::ondemand::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return Line::Skip;
    bool typed = false;
    for (auto field : object) {
      std::string_view key;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return Line::Skip;
      if (key != "type") continue;
      std::string_view value;
      typed = field.value().get_string().get(value) == simdjson::SUCCESS;  // a repeated key: the last one counts
      if (typed) type.assign(value);
    }
    if (!typed) return Line::Skip;
    if (type == kEntryMessage) return preview_known ? Line::Skip : Line::Parse;
    bool const wanted = type == kEntryTitle || type == kEntryCustom || type == kEntrySession || type == kEntrySessionInfo;
    return wanted ? Line::Parse : Line::Skip;
  }
};

SessionSummaryReader::SessionSummaryReader() : impl_(std::make_unique<Impl>()) {}
SessionSummaryReader::~SessionSummaryReader() = default;

std::optional<SessionSummary> SessionSummaryReader::read(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(status.st_size) > kMaxSessionFileBytes) return std::nullopt;

  SummaryState state;
  state.summary.updated_at = modified_seconds(status);
  SessionLineReader& lines = impl_->lines;
  lines.start(fd);
  while (auto line = lines.next()) {
    auto const kind = impl_->classify(*line, state.summary.preview.has_value());
    if (kind == Impl::Line::NotUtf8) break;
    if (kind == Impl::Line::Skip) continue;
    auto const entry = impl_->entry(*line);
    if (!entry || !entry->is_object()) continue;
    auto const type = entry->find("type");
    if (type == entry->end() || !type->is_string()) continue;
    apply_entry(*entry, type->get_ref<std::string const&>(), state);
  }
  if (!state.session_id_known || trim_unicode_whitespace(state.summary.session_id).empty()) return std::nullopt;
  return std::move(state.summary);
}

std::optional<SessionSummary> SessionSummaryReader::read(fs::path const& path) {
  // O_NONBLOCK: a FIFO named like a session cannot hold the reader; it is refused as no regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  return read(fd.get());
}

std::optional<SessionSummary> read_session_summary(fs::path const& path) {
  SessionSummaryReader reader;
  return reader.read(path);
}

Result<fs::path> pi_sessions_dir(AppHandle& app) {
  return ORV_TRY(resolve_data_folder(app)).agent_sessions();
}

void walk_session_files(fs::path const& folder, std::size_t& counter,
                        std::function<void(fs::path const&)> const& on_file) {
  struct Entry {
    std::string name;
    unsigned char type;
  };
  struct Level {
    fs::path folder;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  // A folder's names are taken in one go, so only one folder is open at a time however deep the tree is; no
  // more are taken than the walk can still look at.
  auto enter = [&](fs::path path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    std::size_t const budget = counter < kMaxSessionWalkEntries ? kMaxSessionWalkEntries - counter + 1 : 1;
    Level level{std::move(path), {}, 0};
    while (level.entries.size() < budget) {
      dirent const* entry = ::readdir(dir);
      if (entry == nullptr) break;  // the end, or a failed read: the rest of the folder is passed over
      std::string_view const name = entry->d_name;
      if (name == "." || name == "..") continue;
      level.entries.push_back({std::string(name), entry->d_type});
    }
    ::closedir(dir);
    stack.push_back(std::move(level));
  };

  enter(folder);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.entries.size()) {
      stack.pop_back();
      continue;
    }
    Entry const& entry = level.entries[level.next++];
    if (++counter > kMaxSessionWalkEntries) return;
    fs::path path = level.folder / entry.name;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) continue;
      type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      enter(std::move(path));  // `level` is not used past this point: the stack may have moved
      continue;
    }
    if (has_session_extension(entry.name)) on_file(path);
  }
}

Json session_summary_json(SessionSummary const& summary, fs::path const& path) {
  Json record = Json::object();
  record["id"] = session_thread_id(summary.session_id, summary.task_id);
  record["sessionId"] = summary.session_id;
  record["name"] = summary.name ? Json(*summary.name) : Json(nullptr);
  record["preview"] = summary.preview.value_or(summary.name.value_or(untitled_task_name()));
  record["cwd"] = summary.cwd;
  record["updatedAt"] = summary.updated_at;
  // A name that is not UTF-8 is shown with replacement characters: the session can still be renamed and
  // deleted by its id.
  record["path"] = path_text(path);
  return record;
}

void collect_session_summaries(fs::path const& folder, std::vector<Json>& summaries, std::size_t& counter) {
  SessionSummaryReader reader;
  walk_session_files(folder, counter, [&](fs::path const& path) {
    if (auto summary = reader.read(path)) summaries.push_back(session_summary_json(*summary, path));
  });
}

void session_list_order(std::vector<Json>& summaries) {
  auto const key = [](Json const& summary) -> std::optional<std::uint64_t> {
    auto const found = summary.find("updatedAt");
    if (found == summary.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
    return std::nullopt;
  };
  std::ranges::stable_sort(summaries, [&](Json const& a, Json const& b) {
    auto const left = key(a);
    auto const right = key(b);
    return left && (!right || *left > *right);
  });
}

std::vector<Json> list_session_folder(fs::path const& sessions_dir) {
  std::vector<Json> summaries;
  std::size_t counter = 0;
  collect_session_summaries(sessions_dir, summaries, counter);
  session_list_order(summaries);
  return summaries;
}

Result<std::vector<Json>> list_pi_sessions(AppHandle& app, std::chrono::milliseconds migration_wait) {
  auto sessions = ORV_TRY(pi_sessions_dir(app));
  // A folder being migrated holds old and new sessions side by side: never list a part of it as the whole.
  if (!SessionFolderMigration::wait_until_idle(sessions, std::chrono::steady_clock::now() + migration_wait)) {
    return fail(std::string(kSessionsBeingPreparedText));
  }
  return list_session_folder(sessions);
}

}  // namespace orv
