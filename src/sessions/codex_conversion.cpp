#include "sessions/codex_conversion.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "sessions/codex_content.h"
#include "sessions/json_lines.h"
#include "support/clock.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/os_error.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Rollouts are read as the engine's JSON library reads them: a repeated key takes its last value.
constexpr JsonReadOptions kRolloutJsonOptions{.max_depth = 128, .allow_duplicate_keys = true, .byte_array_members = {}};
constexpr std::int64_t kSecondsBelow = 10'000'000'000;
constexpr std::string_view kUnknownTime = "1970-01-01T00:00:00.000Z";

bool type_is(Json const& record, std::string_view type) {
  Json const* found = json_member(record, "type");
  return found != nullptr && found->is_string() && found->get_ref<std::string const&>() == type;
}

Json const* first_session_meta(std::vector<Json> const& records) {
  for (auto const& record : records) {
    if (type_is(record, "session_meta")) return &record;
  }
  return nullptr;
}

// A line that is not UTF-8 is refused by both parsers and passed over like any other line that is no object.
void take_line(JsonLineParser& parser, std::string_view line, std::vector<Json>& records) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return;
  auto parsed = parser.parse(line);
  if (parsed && parsed->is_object()) records.push_back(std::move(*parsed));
}

std::int64_t saturating_next(std::int64_t clock) {
  return clock == std::numeric_limits<std::int64_t>::max() ? clock : clock + 1;
}

std::int64_t modified_millis(fs::path const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
}

// Removes the last user turn and everything after it; false when there is none.
bool roll_back_one_turn(std::vector<CodexEntry>& entries) {
  for (std::size_t i = entries.size(); i-- > 0;) {
    Json const* message = json_member(entries[i].entry, "message");
    if (message != nullptr && type_is(entries[i].entry, "message") && json_member(*message, "role") != nullptr &&
        (*message)["role"] == "user") {
      entries.resize(i);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Json> parse_codex_rollout_text(std::string_view text) {
  JsonLineParser parser(kRolloutJsonOptions);
  std::vector<Json> records;
  while (!text.empty()) {
    std::size_t const end = text.find('\n');
    take_line(parser, text.substr(0, end), records);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return records;
}

Result<std::vector<Json>> read_codex_rollout(fs::path const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(fmt::format("无法读取旧版会话：{}", last_os_error_text()));
  if (static_cast<std::uint64_t>(status.st_size) > kMaxCodexRolloutBytes) {
    return fail(std::string("旧版会话超过 256 MiB 安全上限"));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(fmt::format("无法打开旧版会话：{}", last_os_error_text()));

  JsonLineParser parser(kRolloutJsonOptions);
  std::vector<Json> records;
  std::string pending;
  char buffer[kCodexRolloutBufferBytes];
  std::uint64_t total = 0;
  while (true) {
    ssize_t const count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // A failed read ends the file rather than being tried again without end.
    if (count < 0) return fail(fmt::format("无法读取旧版会话：{}", last_os_error_text()));
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    // A file that grew past the limit while it was read.
    if (total > kMaxCodexRolloutBytes) return fail(std::string("旧版会话超过 256 MiB 安全上限"));
    std::string_view chunk(buffer, static_cast<std::size_t>(count));
    while (!chunk.empty()) {
      std::size_t const end = chunk.find('\n');
      if (end == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        take_line(parser, chunk.substr(0, end), records);
      } else {
        pending.append(chunk.substr(0, end));
        take_line(parser, pending, records);
        pending.clear();
      }
      chunk.remove_prefix(end + 1);
    }
  }
  if (!pending.empty()) take_line(parser, pending, records);
  if (records.empty()) return fail(std::string("旧版会话为空或格式损坏"));
  return records;
}

std::optional<std::string> codex_rollout_session_id(std::vector<Json> const& records, fs::path const& path) {
  Json const* meta = first_session_meta(records);
  if (meta == nullptr) return std::nullopt;
  Json const* payload = json_member(*meta, "payload");
  if (payload == nullptr) return std::nullopt;
  for (char const* key : {"id", "session_id"}) {
    Json const* id = json_member(*payload, key);
    if (id != nullptr && id->is_string()) return id->get<std::string>();
  }
  std::string const stem = path.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  std::size_t const dash = stem.rfind('-');
  return dash == std::string::npos ? stem : stem.substr(dash + 1);
}

bool is_usable_codex_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCodexSessionIdBytes) return false;
  for (char const c : id) {
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

std::int64_t codex_timestamp_millis(Json const* value, std::int64_t fallback) {
  if (value == nullptr) return fallback;
  if (value->is_string()) {
    auto const time = parse_rfc3339(value->get_ref<std::string const&>(), Rfc3339Separator::TOrSpace);
    return time ? unix_millis(*time) : fallback;
  }
  std::int64_t number = 0;
  if (value->is_number_unsigned()) {
    auto const unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
    number = static_cast<std::int64_t>(unsigned_value);
  } else if (value->is_number_integer()) {
    number = value->get<std::int64_t>();
  } else {
    return fallback;
  }
  if (number >= kSecondsBelow) return number;
  // Seconds; far negative ones have no millisecond value.
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(number, std::int64_t{1000}, &millis)) return fallback;
  return millis;
}

std::string format_rfc3339_millis(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  // Years 0 to 9999: 0000-01-01 is -62167219200 s, 10000-01-01 is 253402300800 s.
  if (seconds < -62'167'219'200 || seconds >= 253'402'300'800) return std::string(kUnknownTime);
  auto const civil = civil_from_unix_seconds(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", civil.year, civil.month, civil.day, civil.hour,
                     civil.minute, civil.second, rest);
}

Result<std::vector<std::string>> convert_codex_records(std::vector<Json> const& records,
                                                       CodexConversionInput const& input) {
  auto const codex_id = codex_rollout_session_id(records, input.source_path);
  if (!codex_id || codex_id->empty()) return fail(std::string("旧版会话缺少标识"));
  if (!is_usable_codex_session_id(*codex_id)) return fail(std::string("旧版会话标识无效"));

  Json const* meta = first_session_meta(records);
  Json const* payload = meta != nullptr ? json_member(*meta, "payload") : nullptr;
  Json const* recorded_cwd = payload != nullptr ? json_member(*payload, "cwd") : nullptr;
  std::string const source_cwd =
      recorded_cwd != nullptr && recorded_cwd->is_string() ? recorded_cwd->get<std::string>() : std::string();

  std::string cwd;
  std::error_code error;
  if (!source_cwd.empty() && fs::is_directory(source_cwd, error)) {
    cwd = source_cwd;
  } else {
    error.clear();
    fs::create_directories(input.workspace, error);
    if (error) return fail(fmt::format("无法创建旧会话任务工作区：{}", os_error_text(error.value())));
    cwd = path_text(input.workspace);
  }

  std::int64_t const start = payload != nullptr
                                 ? codex_timestamp_millis(json_member(*payload, "timestamp"), input.start_fallback_millis)
                                 : input.start_fallback_millis;
  std::int64_t clock = start;
  SeenResponseItems const seen = collect_seen_response_items(records);
  ToolNamesByCallId names;
  std::string model = "codex";
  std::optional<std::string> title = resolve_codex_session_title(records, input.index_title);
  std::vector<CodexEntry> entries;

  for (auto const& record : records) {
    std::int64_t const time = codex_timestamp_millis(json_member(record, "timestamp"), clock);
    clock = std::max(saturating_next(clock), time);
    Json const* body = json_member(record, "payload");
    Json const* kind = json_member(record, "type");
    if (body == nullptr || kind == nullptr || !kind->is_string()) continue;
    auto const& type = kind->get_ref<std::string const&>();
    if (type == "response_item") {
      if (auto message = convert_codex_response_items(*body, time, model, names)) {
        std::vector<Json> one;
        one.push_back(std::move(*message));
        wrap_message_entries(entries, std::move(one), time);
      }
    } else if (type == "event_msg") {
      auto result = convert_codex_event_messages(*body, time, model, seen, names);
      if (auto* messages = std::get_if<std::vector<Json>>(&result)) {
        wrap_message_entries(entries, std::move(*messages), time);
      } else if (auto* name = std::get_if<CodexThreadName>(&result)) {
        if (!title) title = std::move(name->name);
      } else if (auto* rollback = std::get_if<CodexRollback>(&result)) {
        for (std::uint64_t pass = 0; pass < rollback->turns && roll_back_one_turn(entries); ++pass) {
        }
      }
    } else if (type == "turn_context") {
      Json const* next = json_member(*body, "model");
      if (next != nullptr && next->is_string() && next->get_ref<std::string const&>() != model) {
        model = next->get<std::string>();
        entries.push_back(CodexEntry{Json{{"model", "openai-codex/" + model}, {"type", "model_change"}}, time});
      }
    } else if (type == "compacted") {
      Json const* message = json_member(*body, "message");
      if (message != nullptr && message->is_string()) {
        std::string_view const summary = trim_unicode_whitespace(message->get_ref<std::string const&>());
        if (!summary.empty()) {
          entries.push_back(CodexEntry{Json{{"shortSummary", "Imported Codex compaction"},
                                            {"summary", summary},
                                            {"tokensBefore", 0},
                                            {"type", "compaction"}},
                                       time});
        }
      }
    }
  }
  if (!title) title = std::string(kCodexDefaultTitle);

  auto const session_id = uuid_v4();
  if (!session_id) return fail(session_id.error());
  std::vector<std::string> lines;
  lines.reserve(entries.size() + 3);
  lines.push_back(to_compact_json(Json{{"cwd", cwd},
                                       {"id", *session_id},
                                       {"timestamp", format_rfc3339_millis(start)},
                                       {"title", *title},
                                       {"titleSource", "auto"},
                                       {"type", "session"},
                                       {"version", 3}}));
  Json parent = nullptr;
  std::uint64_t number = 0;
  auto stamp = [&](Json& entry, std::int64_t time) {
    std::string id = fmt::format("codex-{}", ++number);
    entry["id"] = id;
    entry["parentId"] = parent;
    entry["timestamp"] = format_rfc3339_millis(time);
    parent = std::move(id);
  };
  for (auto& pending : entries) {
    Json entry = std::move(pending.entry);
    stamp(entry, pending.timestamp);
    if (type_is(entry, "compaction")) entry["firstKeptEntryId"] = entry["id"];
    lines.push_back(to_compact_json(entry));
  }
  Json import{{"customType", "foreign_session_import"},
              {"data",
               {{"source", kCodexImportSource},
                {"sourceCwd", source_cwd},
                {"sourceId", *codex_id},
                {"sourcePath", path_text(input.source_path)}}},
              {"type", "custom"}};
  stamp(import, clock);
  lines.push_back(to_compact_json(import));
  Json name{{"name", *title}, {"type", "session_info"}};
  stamp(name, clock);
  lines.push_back(to_compact_json(name));
  return lines;
}

Status convert_codex_rollout(fs::path const& source, fs::path const& target, fs::path const& workspace,
                             std::optional<std::string> const& index_title) {
  auto records = read_codex_rollout(source);
  if (!records) return fail(std::move(records.error()));
  return convert_codex_rollout_records(*records, source, target, workspace, index_title);
}

Status convert_codex_rollout_records(std::vector<Json> const& records, fs::path const& source, fs::path const& target,
                                     fs::path const& workspace, std::optional<std::string> const& index_title,
                                     CodexFolderSync folder_sync) {
  auto lines = convert_codex_records(records, CodexConversionInput{.source_path = source,
                                                                    .workspace = workspace,
                                                                    .index_title = index_title,
                                                                    .start_fallback_millis = modified_millis(source)});
  if (!lines) return fail(std::move(lines.error()));

  fs::path const folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return fail(std::string("迁移目标目录无效"));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(fmt::format("无法创建 OMP 会话目录：{}", os_error_text(error.value())));

  std::string content;
  std::size_t size = 0;
  for (auto const& line : *lines) size += line.size() + 1;
  content.reserve(size);
  for (auto const& line : *lines) {
    content += line;
    content += '\n';
  }
  fs::path const staging = codex_staging_path(target);
  UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return fail(fmt::format("无法创建会话迁移临时文件：{}", last_os_error_text()));
  if (auto written = write_all(fd.get(), content); !written) {
    return fail(fmt::format("无法写入会话迁移临时文件：{}", written.error()));
  }
  if (folder_sync == CodexFolderSync::StagedForCaller) return ok();
  if (::fsync(fd.get()) != 0) return fail(fmt::format("无法同步会话迁移临时文件：{}", last_os_error_text()));
  fd.reset();
  if (auto renamed = file_operations().rename(staging, target); !renamed) {
    return fail(fmt::format("无法发布迁移会话：{}", renamed.error()));
  }
  if (folder_sync == CodexFolderSync::AfterEachFile) (void)file_operations().sync_directory(folder);
  return ok();
}

fs::path codex_staging_path(fs::path const& target) {
  fs::path staging = target;
  staging += kCodexStagingSuffix;
  return staging;
}

Status publish_codex_staging_file(fs::path const& target) {
  fs::path const staging = codex_staging_path(target);
  if (auto renamed = file_operations().rename(staging, target); !renamed) {
    (void)file_operations().remove_file(staging);
    return fail(fmt::format("无法发布迁移会话：{}", renamed.error()));
  }
  return ok();
}

}  // namespace orv
