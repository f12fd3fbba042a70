#include "sessions/codex_conversion.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <type_traits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include "sessions/codex_content.h"
#include "sessions/simdjson_values.h"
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
constexpr std::size_t kRolloutPadding = simdjson::SIMDJSON_PADDING;

std::int64_t saturating_next(std::int64_t clock) {
  return clock == std::numeric_limits<std::int64_t>::max() ? clock : clock + 1;
}

std::int64_t modified_millis(fs::path const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
}

// The milliseconds of a record time; nothing where the caller's fallback applies.
std::optional<std::int64_t> codex_time(std::optional<CodexValue> value) {
  if (!value) return std::nullopt;
  if (value->is_string()) {
    auto const time = parse_rfc3339(std::string_view(*value), Rfc3339Separator::TOrSpace);
    if (!time) return std::nullopt;
    return unix_millis(*time);
  }
  std::int64_t number = 0;
  if (value->is_uint64()) {
    auto const unsigned_value = std::uint64_t(*value);
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    number = static_cast<std::int64_t>(unsigned_value);
  } else if (value->is_int64()) {
    number = std::int64_t(*value);
  } else {
    return std::nullopt;
  }
  if (number >= kSecondsBelow) return number;
  // Seconds; far negative ones have no millisecond value.
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(number, std::int64_t{1000}, &millis)) return std::nullopt;
  return millis;
}

// The records among a rollout's lines, in file order, each parsed into simdjson's DOM where it lies in the
// text. A line the fast parser refuses is read by the program's JSON reader, which decides; one it takes (a
// number past 64 bits, a deep nesting) is written again in its compact form for the fast parser. Lines that
// are empty, not UTF-8, not JSON or JSON of another kind are passed over. One walk per file: the parsers keep
// their buffers between lines and give them back with the file.
class CodexRecordWalk {
 public:
  CodexRecordWalk() {
    // One level less than the program's reader: a line at its limit is left to that reader to decide.
    if (lines_.allocate(64 * 1024, kRolloutJsonOptions.max_depth - 1) != simdjson::SUCCESS ||
        rewritten_.allocate(64 * 1024, 2 * kRolloutJsonOptions.max_depth) != simdjson::SUCCESS) {
      throw std::bad_alloc();
    }
  }

  // `visit` may answer false to end the walk.
  template <typename Visit>
  void run(CodexRolloutText const& rollout, Visit visit) {
    auto visit_record = [&](CodexValue record) {
      if constexpr (std::is_same_v<decltype(visit(record)), bool>) {
        return visit(record);
      } else {
        visit(record);
        return true;
      }
    };
    std::string_view rest = rollout.text();
    while (!rest.empty()) {
      std::size_t const end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      CodexValue record;
      // The text after the line (and the padding after the last one) is readable, so no copy is needed.
      if (lines_.parse(reinterpret_cast<std::uint8_t const*>(line.data()), line.size(), false).get(record) ==
          simdjson::SUCCESS) {
        if (record.is_object() && !visit_record(record)) return;
        continue;
      }
      auto const parsed = parse_json(line, kRolloutJsonOptions);
      if (!parsed || !parsed->is_object()) continue;
      rewritten_text_ = to_compact_json(*parsed);
      if (rewritten_.parse(rewritten_text_).get(record) == simdjson::SUCCESS && !visit_record(record)) return;
    }
  }

 private:
  simdjson::dom::parser lines_;
  simdjson::dom::parser rewritten_;
  std::string rewritten_text_;
};

std::string joined_records(std::vector<Json> const& records) {
  std::string text;
  for (auto const& record : records) {
    append_compact_json(text, record);
    text += '\n';
  }
  return text;
}

// The id rule's last step: the file stem after its last "-".
std::optional<std::string> session_id_from_name(fs::path const& path) {
  std::string const stem = path.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  std::size_t const dash = stem.rfind('-');
  return dash == std::string::npos ? stem : stem.substr(dash + 1);
}

// The id of a rollout from its first "session_meta" record's payload: "id" or "session_id", else the name.
std::optional<std::string> session_id_of_meta(CodexValue payload, fs::path const& path) {
  if (auto const id = codex_text_field(payload, "id")) return std::string(*id);
  if (auto const id = codex_text_field(payload, "session_id")) return std::string(*id);
  return session_id_from_name(path);
}

// An entry of the converted session before it gets its id, parent and time: its own members as text.
enum class EntryKind { Message, ModelChange, Compaction };
struct PendingEntry {
  EntryKind kind;
  std::size_t begin;  // in the conversion's text: the message, the model or the summary as JSON
  std::size_t end;
  std::int64_t timestamp;
  bool user = false;
};

// Removes the last user turn and everything after it; false when there is none.
bool roll_back_one_turn(std::vector<PendingEntry>& entries, std::string& text) {
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (entries[i].kind == EntryKind::Message && entries[i].user) {
      text.resize(entries[i].begin);
      entries.resize(i);
      return true;
    }
  }
  return false;
}

void append_quoted_ascii(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

CodexRolloutText::CodexRolloutText(std::string_view text) : bytes_(text), size_(text.size()) {
  bytes_.resize(size_ + kRolloutPadding);
}

Result<CodexRolloutText> read_codex_rollout_text(fs::path const& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return fail(fmt::format("无法读取旧版会话：{}", last_os_error_text()));
  if (static_cast<std::uint64_t>(status.st_size) > kMaxCodexRolloutBytes) {
    return fail(std::string("旧版会话超过 256 MiB 安全上限"));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(fmt::format("无法打开旧版会话：{}", last_os_error_text()));

  CodexRolloutText rollout;
  std::string& bytes = rollout.bytes_;
  std::size_t used = 0;
  // The size found, and room to see the end; a file that grows while it is read gets more.
  bytes.resize(static_cast<std::size_t>(status.st_size) + kCodexRolloutBufferBytes + kRolloutPadding);
  while (true) {
    if (bytes.size() - kRolloutPadding == used) bytes.resize(bytes.size() + kCodexRolloutBufferBytes);
    ssize_t const count = ::read(fd.get(), bytes.data() + used, bytes.size() - kRolloutPadding - used);
    if (count < 0 && errno == EINTR) continue;
    // A failed read ends the file rather than being tried again without end.
    if (count < 0) return fail(fmt::format("无法读取旧版会话：{}", last_os_error_text()));
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
    // A file that grew past the limit while it was read.
    if (used > kMaxCodexRolloutBytes) return fail(std::string("旧版会话超过 256 MiB 安全上限"));
  }
  bytes.resize(used + kRolloutPadding);
  rollout.size_ = used;
  return rollout;
}

CodexRolloutFacts scan_codex_rollout(CodexRolloutText const& text, fs::path const& path) {
  CodexRolloutFacts facts;
  bool meta_seen = false;
  CodexRecordWalk walk;
  walk.run(text, [&](CodexValue record) {
    ++facts.records;
    // Only the first "session_meta" record counts, with or without a payload.
    if (!meta_seen && codex_text_field(record, "type") == "session_meta") {
      meta_seen = true;
      if (auto const payload = codex_member(record, "payload")) {
        facts.session_id = session_id_of_meta(*payload, path);
        facts.source_cwd = std::string(codex_text_field(*payload, "cwd").value_or(""));
        facts.start_millis = codex_time(codex_member(*payload, "timestamp"));
      }
    }
    collect_seen_response_items(facts.seen, record);
    facts.titles.add(record);
  });
  return facts;
}

std::optional<std::string> peek_codex_session_id(fs::path const& path) {
  constexpr std::size_t kPiece = 8 * 1024;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) > kMaxCodexRolloutBytes) {
    return std::nullopt;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  std::string pending;  // the lines read so far that were not looked at yet, from a line start
  std::optional<std::string> id;
  bool found = false;
  CodexRecordWalk walk;
  std::uint64_t total = 0;
  char piece[kPiece];
  while (!found) {
    ssize_t const count = ::read(fd.get(), piece, sizeof piece);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    total += static_cast<std::uint64_t>(std::max<ssize_t>(count, 0));
    if (total > kMaxCodexRolloutBytes) return std::nullopt;
    pending.append(piece, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    // The complete lines (all of them at the end of the file). Only the new piece is searched: what came
    // before it held no line end, and searching it again at every read would be quadratic in a long line.
    std::size_t complete = pending.size();
    if (count > 0) {
      auto const last = std::string_view(piece, static_cast<std::size_t>(count)).rfind('\n');
      complete = last == std::string_view::npos ? 0 : pending.size() - static_cast<std::size_t>(count) + last + 1;
    }
    if (complete > 0) {
      CodexRolloutText const lines(std::string_view(pending).substr(0, complete));
      walk.run(lines, [&](CodexValue record) {
        if (codex_text_field(record, "type") != "session_meta") return true;
        found = true;
        if (auto const payload = codex_member(record, "payload")) id = session_id_of_meta(*payload, path);
        return false;
      });
      pending.erase(0, complete);
    }
    if (count == 0) break;
  }
  return id;
}

std::vector<Json> parse_codex_rollout_text(std::string_view text) {
  std::vector<Json> records;
  CodexRecordWalk walk;
  walk.run(CodexRolloutText(text), [&](CodexValue record) { records.push_back(json_from_simdjson(record)); });
  return records;
}

Result<std::vector<Json>> read_codex_rollout(fs::path const& path) {
  auto const text = ORV_TRY(read_codex_rollout_text(path));
  std::vector<Json> records;
  CodexRecordWalk walk;
  walk.run(text, [&](CodexValue record) { records.push_back(json_from_simdjson(record)); });
  if (records.empty()) return fail(std::string("旧版会话为空或格式损坏"));
  return records;
}

std::optional<std::string> codex_rollout_session_id(std::vector<Json> const& records, fs::path const& path) {
  return scan_codex_rollout(CodexRolloutText(joined_records(records)), path).session_id;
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
  simdjson::dom::parser parser;
  CodexValue element;
  if (parser.parse(to_compact_json(*value)).get(element) != simdjson::SUCCESS) return fallback;
  return codex_time(element).value_or(fallback);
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

Result<std::string> convert_codex_rollout_text(CodexRolloutText const& text, CodexRolloutFacts const& facts,
                                               CodexConversionInput const& input) {
  auto const& codex_id = facts.session_id;
  if (!codex_id || codex_id->empty()) return fail(std::string("旧版会话缺少标识"));
  if (!is_usable_codex_session_id(*codex_id)) return fail(std::string("旧版会话标识无效"));

  std::string cwd;
  std::error_code error;
  if (!facts.source_cwd.empty() && fs::is_directory(facts.source_cwd, error)) {
    cwd = facts.source_cwd;
  } else {
    error.clear();
    fs::create_directories(input.workspace, error);
    if (error) return fail(fmt::format("无法创建旧会话任务工作区：{}", os_error_text(error.value())));
    cwd = path_text(input.workspace);
  }

  std::int64_t const start = facts.start_millis.value_or(input.start_fallback_millis);
  std::int64_t clock = start;
  ToolNamesByCallId names;
  std::string model = "codex";
  std::optional<std::string> title = facts.titles.resolve(input.index_title);
  if (!title) title = facts.titles.first_thread_name();
  if (!title) title = std::string(kCodexDefaultTitle);

  // The entries' own members, one after another; the entries point into it.
  CodexMessageList list;
  list.text.reserve(text.text().size());
  std::vector<PendingEntry> entries;
  auto take_messages = [&](std::int64_t time) {
    for (auto const& message : list.messages) {
      entries.push_back(PendingEntry{EntryKind::Message, message.begin, message.end, time, message.user});
    }
    list.messages.clear();
  };
  CodexRecordWalk walk;
  walk.run(text, [&](CodexValue record) {
    std::int64_t const time = codex_time(codex_member(record, "timestamp")).value_or(clock);
    clock = std::max(saturating_next(clock), time);
    auto const body = codex_member(record, "payload");
    auto const type = codex_text_field(record, "type");
    if (!body || !type) return;
    if (*type == "response_item") {
      convert_codex_response_items(list, *body, time, model, names);
      take_messages(time);
    } else if (*type == "event_msg") {
      auto const outcome = convert_codex_event_messages(list, *body, time, model, facts.seen, names);
      take_messages(time);
      if (outcome.rollback_turns) {
        for (std::uint64_t pass = 0; pass < *outcome.rollback_turns && roll_back_one_turn(entries, list.text); ++pass) {
        }
      }
    } else if (*type == "turn_context") {
      auto const next = codex_text_field(*body, "model");
      if (next && *next != model) {
        model = std::string(*next);
        std::size_t const begin = list.text.size();
        append_json_text(list.text, "openai-codex/" + model);
        entries.push_back(PendingEntry{EntryKind::ModelChange, begin, list.text.size(), time});
      }
    } else if (*type == "compacted") {
      if (auto const message = codex_text_field(*body, "message")) {
        std::string_view const summary = trim_unicode_whitespace(*message);
        if (!summary.empty()) {
          std::size_t const begin = list.text.size();
          append_json_text(list.text, summary);
          entries.push_back(PendingEntry{EntryKind::Compaction, begin, list.text.size(), time});
        }
      }
    }
  });

  auto const session_id = ORV_TRY(uuid_v4());
  std::string out;
  out.reserve(list.text.size() + entries.size() * 112 + 1024);
  out += R"({"cwd":)";
  append_json_text(out, cwd);
  out += R"(,"id":)";
  append_json_text(out, session_id);
  out += R"(,"timestamp":)";
  append_quoted_ascii(out, format_rfc3339_millis(start));
  out += R"(,"title":)";
  append_json_text(out, *title);
  out += R"(,"titleSource":"auto","type":"session","version":3})";
  out += '\n';

  // Every entry gets "codex-<n>", its parent the entry before it (null for the first) and its time.
  std::uint64_t number = 0;
  std::string id;
  std::string parent;
  auto next_id = [&] {
    parent = number == 0 ? std::string("null") : '"' + id + '"';
    id = fmt::format("codex-{}", ++number);
  };
  auto tail = [&](std::int64_t time, std::string_view type) {
    out += R"(,"parentId":)";
    out += parent;
    out += R"(,"timestamp":)";
    append_quoted_ascii(out, format_rfc3339_millis(time));
    out += R"(,"type":)";
    append_quoted_ascii(out, type);
    out += "}\n";
  };
  // {"id":…,"<member>":<body>,…tail}: an entry that carries one member of the rollout as it was written.
  auto entry_holding = [&](std::string_view member, std::string_view body, std::int64_t time, std::string_view type) {
    out += R"({"id":)";
    append_quoted_ascii(out, id);
    out += R"(,")";
    out += member;
    out += R"(":)";
    out += body;
    tail(time, type);
  };
  std::string_view const members(list.text);
  for (auto const& entry : entries) {
    next_id();
    std::string_view const body = members.substr(entry.begin, entry.end - entry.begin);
    switch (entry.kind) {
      case EntryKind::Message:
        entry_holding("message", body, entry.timestamp, "message");
        break;
      case EntryKind::ModelChange:
        entry_holding("model", body, entry.timestamp, "model_change");
        break;
      case EntryKind::Compaction:
        out += R"({"firstKeptEntryId":)";
        append_quoted_ascii(out, id);
        out += R"(,"id":)";
        append_quoted_ascii(out, id);
        out += R"(,"parentId":)";
        out += parent;
        out += R"(,"shortSummary":"Imported Codex compaction","summary":)";
        out += body;
        out += R"(,"timestamp":)";
        append_quoted_ascii(out, format_rfc3339_millis(entry.timestamp));
        out += R"(,"tokensBefore":0,"type":"compaction"})";
        out += '\n';
        break;
    }
  }
  next_id();
  out += R"({"customType":"foreign_session_import","data":{"source":)";
  append_json_text(out, kCodexImportSource);
  out += R"(,"sourceCwd":)";
  append_json_text(out, facts.source_cwd);
  out += R"(,"sourceId":)";
  append_json_text(out, *codex_id);
  out += R"(,"sourcePath":)";
  append_json_text(out, path_text(input.source_path));
  out += R"(},"id":)";
  append_quoted_ascii(out, id);
  tail(clock, "custom");
  next_id();
  out += R"({"id":)";
  append_quoted_ascii(out, id);
  out += R"(,"name":)";
  append_json_text(out, *title);
  tail(clock, "session_info");
  return out;
}

Result<std::vector<std::string>> convert_codex_records(std::vector<Json> const& records,
                                                       CodexConversionInput const& input) {
  CodexRolloutText const text(joined_records(records));
  auto const converted = ORV_TRY(convert_codex_rollout_text(text, scan_codex_rollout(text, input.source_path), input));
  std::vector<std::string> lines;
  std::string_view rest = converted;
  while (!rest.empty()) {
    std::size_t const end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return lines;
}

Status convert_codex_rollout(fs::path const& source, fs::path const& target, fs::path const& workspace,
                             std::optional<std::string> const& index_title) {
  auto const text = ORV_TRY(read_codex_rollout_text(source));
  auto const facts = scan_codex_rollout(text, source);
  if (facts.records == 0) return fail(std::string("旧版会话为空或格式损坏"));
  return convert_codex_rollout_file(text, facts, source, target, workspace, index_title);
}

Status convert_codex_rollout_file(CodexRolloutText const& text, CodexRolloutFacts const& facts, fs::path const& source,
                                  fs::path const& target, fs::path const& workspace,
                                  std::optional<std::string> const& index_title, CodexFolderSync folder_sync) {
  auto const content = ORV_TRY(convert_codex_rollout_text(text, facts,
                                                          CodexConversionInput{.source_path = source,
                                                                               .workspace = workspace,
                                                                               .index_title = index_title,
                                                                               .start_fallback_millis = modified_millis(source)}));

  fs::path const folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return fail(std::string("迁移目标目录无效"));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(fmt::format("无法创建 OMP 会话目录：{}", os_error_text(error.value())));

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
