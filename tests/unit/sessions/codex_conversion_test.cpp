/*
 * Follows a Codex rollout from raw lines to a finished session file: reading times, keeping valid
 * records, choosing the session id and writing the converted entries. The fixture writes a rollout
 * into a temporary folder, converts it and reads the target back, split into header, entries,
 * import record and name record. Small helpers build one JSON line each, and the order in which a
 * test joins them is the file order that decides ids, parent links and the running clock. Failures
 * are compared by their exact text, so a changed wording breaks these tests.
 */
#include "sessions/codex_conversion.h"

#include <climits>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sessions/session_listing.h"
#include "support/files.h"
#include "support/path_text.h"
#include "tests/support/temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Json parse_rollout_json(std::string_view text) { return parse_json(text).value(); }

struct TimeCase {
  char const* name;
  char const* value;  // JSON text; nullptr: absent
  std::int64_t expected;
};

// Text needs a zone to count. The fraction is cut to milliseconds, so .1239 gives 123, and the
// offset is taken off, so 19:24:21.5+02:00 is 17:24:21.5 in UTC. A tenth of a millisecond before
// 1970 becomes -1, not 0.
TEST(CodexTimestamps, ReadsTextAndNumbersWithTheFallbackForTheRest) {
  constexpr std::int64_t kFallback = 42;
  // Whole numbers below 10,000,000,000 are read as seconds and multiplied by 1000, larger ones as
  // milliseconds. Negative numbers count as seconds, so the product can leave the 64-bit range:
  // -9223372036854775 still fits, one less gives the fallback. Numbers with a fraction are refused
  // too.
  std::vector<TimeCase> const cases = {
      {"absent", nullptr, kFallback},
      {"Z with fraction cut", R"("2025-05-07T17:24:21.1239Z")", 1746638661123},
      {"lower t", R"("2025-05-07t17:24:21Z")", 1746638661000},
      {"space", R"("2025-05-07 17:24:21Z")", 1746638661000},
      {"offset", R"("2025-05-07T19:24:21.5+02:00")", 1746638661500},
      {"before 1970 cut towards the past", R"("1969-12-31T23:59:59.9999Z")", -1},
      {"no zone", R"("2025-05-07T17:24:21")", kFallback},
      {"not a time", R"("yesterday")", kFallback},
      {"9,999,999,999 as seconds", "9999999999", 9999999999000},
      {"10,000,000,000 as milliseconds", "10000000000", 10000000000},
      {"negative seconds", "-5", -5000},
      {"INT64_MIN", "-9223372036854775808", kFallback},
      {"overflowing seconds", "-9223372036854776", kFallback},
      {"last seconds that fit", "-9223372036854775", -9223372036854775000},
      {"INT64_MAX", "9223372036854775807", INT64_MAX},
      {"above the signed range", "9223372036854775808", kFallback},
      {"fraction", "1.5", kFallback},
      {"null", "null", kFallback},
      {"object", "{}", kFallback},
  };
  for (auto const& test : cases) {
    // An absent field is a null pointer, which is not the same input as the JSON null in the
    // table, though both end in the fallback.
    if (test.value == nullptr) {
      EXPECT_EQ(codex_timestamp_millis(nullptr, kFallback), test.expected) << test.name;
      continue;
    }
    Json const value = parse_rollout_json(test.value);
    EXPECT_EQ(codex_timestamp_millis(&value, kFallback), test.expected) << test.name;
  }
  EXPECT_EQ(format_rfc3339_millis(1746638661123), "2025-05-07T17:24:21.123Z");
  EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999Z");
  // Times too far out to be written as a date come out as the start of 1970 instead of failing.
  EXPECT_EQ(format_rfc3339_millis(INT64_MAX), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339_millis(INT64_MIN), "1970-01-01T00:00:00.000Z");
}

TEST(CodexRollout, ReaderKeepsObjectLinesOnly) {
  TempDir temp;
  // Of these lines only the first is an object. Its carriage return does not matter, and the
  // array, the empty line, the plain words and the string are passed over without an error.
  std::string content = "{\"a\":1}\r\n[1]\n\n not json\n\"text\"\n";
  // The byte 0xff cannot occur in UTF-8, so this line is dropped although its braces and quotes
  // are in order.
  content += "{\"bad\":\"\xff\"}\n";
  // For a repeated key the last value counts, so this reads as {"b":3}. The 20,000 character line
  // has to come through whole.
  content += "{\"b\":2,\"b\":3}\n{\"long\":\"" + std::string(20000, 'x') + "\"}\n";
  // Lines the fast parser refuses but the JSON reader takes: a number past 64 bits.
  content += "{\"big\":18446744073709551616}\n{\"c\":4}";
  // Five of the lines survive, including the last one, which has no line break after it.
  auto const records = read_codex_rollout(temp.write("r.jsonl", content)).value();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], parse_rollout_json(R"({"a":1})"));
  EXPECT_EQ(records[1], parse_rollout_json(R"({"b":3})"));
  EXPECT_EQ(records[2]["long"].get<std::string>().size(), 20000u);
  // The value is one above the largest unsigned 64-bit integer, so it comes back as a
  // floating-point number.
  EXPECT_TRUE(records[3]["big"].is_number_float());
  EXPECT_EQ(records[4], parse_rollout_json(R"({"c":4})"));
  // Reading from a file and parsing text in memory must give the same records.
  EXPECT_EQ(parse_codex_rollout_text(content), records);

  // A file without a single object line is an error, not an empty list.
  EXPECT_EQ(read_codex_rollout(temp.write("e.jsonl", "[]\nx\n")).error(), "旧版会话为空或格式损坏");
  EXPECT_TRUE(read_codex_rollout(temp.path() / "missing.jsonl").error().starts_with("无法读取旧版会话："));
  fs::path const big = temp.write("big.jsonl", "");
  // Grows the empty file to one byte past the limit without writing any data, so the size check
  // can be tested quickly.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxCodexRolloutBytes + 1)), 0);
  EXPECT_EQ(read_codex_rollout(big).error(), "旧版会话超过 256 MiB 安全上限");
}

// payload.id is used if it is a string, then session_id, then the part of the file name after its
// last hyphen, here "94b8". A name without a hyphen is used whole. Only the first session_meta
// record counts: if it has no payload there is no id, even when a later one has "late".
TEST(CodexRollout, SessionIdFromTheFirstMetaRecordOrTheFileName) {
  fs::path const path = "/x/rollout-2025-05-07T17-24-21-5973b6c0-94b8.jsonl";
  auto id = [&](std::vector<Json> records) { return codex_rollout_session_id(records, path); };
  EXPECT_EQ(id({parse_rollout_json(R"({"type":"session_meta","payload":{"id":"a","session_id":"b"}})")}), "a");
  EXPECT_EQ(id({parse_rollout_json(R"({"type":"session_meta","payload":{"id":5,"session_id":"b"}})")}), "b");
  // An empty string is still a string and is returned as it is, without trying the file name. The
  // conversion refuses it later as a missing id.
  EXPECT_EQ(id({parse_rollout_json(R"({"type":"session_meta","payload":{"id":""}})")}), "");
  EXPECT_EQ(id({parse_rollout_json(R"({"type":"session_meta","payload":{}})")}), "94b8");
  EXPECT_EQ(codex_rollout_session_id({parse_rollout_json(R"({"type":"session_meta","payload":{}})")}, "/x/plain.jsonl"), "plain");
  EXPECT_EQ(id({parse_rollout_json(R"({"type":"session_meta"})"), parse_rollout_json(R"({"type":"session_meta","payload":{"id":"late"}})")}),
            std::nullopt);
  EXPECT_EQ(id({parse_rollout_json(R"({"type":"event_msg","payload":{}})")}), std::nullopt);

  // The planning read takes the same id from the first lines alone, wherever the first meta record lies.
  TempDir temp;
  // Pushes the meta record far behind the start of the file, so a peek that gave up after a short
  // first stretch would miss it.
  std::string const long_line = R"({"type":"event_msg","payload":{"text":")" + std::string(20000, 'x') + "\"}}\n";
  struct PeekCase {
    char const* name;
    std::string content;
    std::optional<std::string> id;
  };
  std::vector<PeekCase> const peeks = {
      {"first line", R"({"type":"session_meta","payload":{"id":"a"}})" "\n", "a"},
      {"after junk and a long line", "x\n[1]\n" + long_line + R"({"type":"session_meta","payload":{"session_id":"b"}})", "b"},
      {"carriage return", "{\"type\":\"session_meta\",\"payload\":{}}\r\n", "94b8"},
      {"no payload", R"({"type":"session_meta"})" "\n" R"({"type":"session_meta","payload":{"id":"late"}})", std::nullopt},
      {"no meta", long_line, std::nullopt},
  };
  for (auto const& peek : peeks) {
    // Each case has a folder of its own but the same file name, because the fallback takes the id
    // from that name.
    fs::path const file = temp.write(fs::path(peek.name) / path.filename(), peek.content);
    EXPECT_EQ(peek_codex_session_id(file), peek.id) << peek.name;
    // The peek and the full parse have to agree on the same content, including the cases where
    // there is no id.
    EXPECT_EQ(codex_rollout_session_id(parse_codex_rollout_text(peek.content), file), peek.id) << peek.name;
  }

  // Usable ids have 1 to 128 characters; letters, digits and hyphens pass, while an underscore or
  // a space does not.
  EXPECT_TRUE(is_usable_codex_session_id(std::string(128, 'a')));
  EXPECT_TRUE(is_usable_codex_session_id("Ab-09"));
  for (std::string const& bad : {std::string(129, 'a'), std::string("a_b"), std::string("a b"), std::string()}) {
    EXPECT_FALSE(is_usable_codex_session_id(bad)) << bad;
  }
}

// A converted file read back: its entries as JSON, with the header's random id left out.
struct Converted {
  Json header;
  std::vector<Json> entries;  // between the header and the import record
  Json import;
  Json name;
};

// The rollout's file name, kMeta and the two target paths all use the id "abc". target() and
// workspace() only build paths and create nothing, so a test can tell whether the converter made
// the folder.
struct CodexConversionTest : ::testing::Test {
  fs::path rollout(std::string const& body) {
    return temp.write("codex-home/sessions/2025/rollout-2025-05-07T17-24-21-abc.jsonl", body);
  }
  fs::path target() const { return temp.path() / "omp-home/sessions/.codex-imported/codex-abc.jsonl"; }
  fs::path workspace() const { return temp.path() / "omp-home/standalone-workspaces/codex-imported/abc"; }

  // Relies on the fixed layout of the output: the header first, then the entries, then the import
  // record and last the name record. The rollout parser can read it back because the output too
  // holds one JSON object per line.
  Converted convert(std::string const& body, std::optional<std::string> index_title = std::nullopt) {
    auto const source = rollout(body);
    auto const status = convert_codex_rollout(source, target(), workspace(), index_title);
    EXPECT_TRUE(status) << (status ? "" : status.error());
    auto const text = read_file_text(target()).value();
    EXPECT_TRUE(text.ends_with('\n'));
    std::vector<Json> lines;
    for (auto const& line : parse_codex_rollout_text(text)) lines.push_back(line);
    // The slicing below takes the first line and the last two, so it needs at least three lines.
    EXPECT_GE(lines.size(), 3u);
    Converted converted;
    converted.header = lines.front();
    // The id is random, so only its length is checked. It is then removed so that tests can
    // compare the header as a whole.
    EXPECT_EQ(converted.header["id"].get<std::string>().size(), 36u);
    converted.header.erase("id");
    // With exactly three lines both ends meet and `entries` stays empty.
    converted.entries.assign(lines.begin() + 1, lines.end() - 2);
    converted.import = lines[lines.size() - 2];
    converted.name = lines.back();
    return converted;
  }

  TempDir temp;
};

// The record and its payload carry different times, one second apart, so a test can tell which one
// was used: the header takes the payload's 17:24:20, the import record the outer 17:24:21.
constexpr char kMeta[] = R"({"timestamp":"2025-05-07T17:24:21.000Z","type":"session_meta","payload":{"id":"abc","timestamp":"2025-05-07T17:24:20.000Z"}})";

// `text` is put into the JSON without escaping, so it must not contain quotes, backslashes or line
// breaks.
std::string user_item(std::string const& text, std::string const& time) {
  return R"({"timestamp":")" + time + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         text + R"("}]}})" "\n";
}

std::string reply_item(std::string const& text, std::string const& time) {
  return R"({"timestamp":")" + time + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
         text + R"("}]}})" "\n";
}

// `payload` is JSON text and goes in unquoted, while `time` is placed between quotes.
std::string event(std::string const& payload, std::string const& time = "2025-05-07T17:25:00.000Z") {
  return R"({"timestamp":")" + time + R"(","type":"event_msg","payload":)" + payload + "}\n";
}

std::vector<std::string> ids(std::vector<Json> const& entries) {
  std::vector<std::string> list;
  for (auto const& entry : entries) list.push_back(entry["id"]);
  return list;
}

TEST_F(CodexConversionTest, MetaAloneGivesHeaderImportAndName) {
  auto const converted = convert(std::string(kMeta) + "\n");
  EXPECT_TRUE(converted.entries.empty());
  EXPECT_EQ(converted.header, (Json{{"cwd", path_text(workspace())},
                                    {"timestamp", "2025-05-07T17:24:20.000Z"},
                                    {"title", "旧版 Codex 对话"},
                                    {"titleSource", "auto"},
                                    {"type", "session"},
                                    {"version", 3}}));
  // This rollout records no folder, so the session runs in the workspace, which the converter has
  // to create.
  EXPECT_TRUE(fs::is_directory(workspace()));
  // Without entries the import record itself becomes codex-1 with no parent, and the name record
  // below links to it. The rollout() call serves for its path here; it writes the source again,
  // which no longer matters after the conversion.
  EXPECT_EQ(converted.import,
            (Json{{"customType", "foreign_session_import"},
                  {"data", {{"source", "codex"}, {"sourceCwd", ""}, {"sourceId", "abc"}, {"sourcePath", path_text(rollout(kMeta))}}},
                  {"id", "codex-1"},
                  {"parentId", nullptr},
                  {"timestamp", "2025-05-07T17:24:21.000Z"},
                  {"type", "custom"}}));
  EXPECT_EQ(converted.name, (Json{{"id", "codex-2"},
                                  {"name", "旧版 Codex 对话"},
                                  {"parentId", "codex-1"},
                                  {"timestamp", "2025-05-07T17:24:21.000Z"},
                                  {"type", "session_info"}}));
  // The staging file lies next to the target, with the suffix added to the full name, and must be
  // gone after a successful run.
  EXPECT_FALSE(fs::exists(fs::path(target()) += ".staging"));
}

TEST_F(CodexConversionTest, RecordedFolderIsKeptAndAMissingOneFallsBackToTheWorkspace) {
  fs::create_directories(temp.path() / "project");
  std::string const existing = path_text(temp.path() / "project");
  auto converted = convert(R"({"type":"session_meta","payload":{"id":"abc","cwd":")" + existing + "\"}}\n");
  EXPECT_EQ(converted.header["cwd"], existing);
  EXPECT_EQ(converted.import["data"]["sourceCwd"], existing);
  // The workspace is created only when the session needs it, so a recorded folder that exists
  // leaves no empty one behind.
  EXPECT_FALSE(fs::exists(workspace()));

  converted = convert(R"({"type":"session_meta","payload":{"id":"abc","cwd":"/no/such/folder"}})" "\n");
  EXPECT_EQ(converted.header["cwd"], path_text(workspace()));
  // The import record keeps the folder as it was recorded, even though the header had to use
  // another one.
  EXPECT_EQ(converted.import["data"]["sourceCwd"], "/no/such/folder");
  EXPECT_TRUE(fs::is_directory(workspace()));
}

TEST_F(CodexConversionTest, TimesOfEntriesAndTheFinalClock) {
  // Equal, then falling times keep their own values; a record without a time takes the clock.
  std::string body = std::string(kMeta) + "\n";
  // The expected times fit a clock that each entry moves on by at least a millisecond. It stands
  // at .000 after "one", .001 after "two" and .002 after "three", whose earlier time does not turn
  // it back. "four" takes .002, and the import record gets .003.
  body += user_item("one", "2025-05-07T17:30:00.000Z");
  body += reply_item("two", "2025-05-07T17:30:00.000Z");
  body += reply_item("three", "2025-05-07T17:29:00.000Z");
  body += R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"four"}]}})" "\n";
  auto const converted = convert(body);
  ASSERT_EQ(converted.entries.size(), 4u);
  std::vector<std::string> times;
  for (auto const& entry : converted.entries) times.push_back(entry["timestamp"]);
  EXPECT_EQ(times, (std::vector<std::string>{"2025-05-07T17:30:00.000Z", "2025-05-07T17:30:00.000Z",
                                             "2025-05-07T17:29:00.000Z", "2025-05-07T17:30:00.002Z"}));
  // The same moment as the entry's 17:30:00.002, held as a number inside the message.
  EXPECT_EQ(converted.entries[3]["message"]["timestamp"], 1746639000002);
  EXPECT_EQ(converted.import["timestamp"], "2025-05-07T17:30:00.003Z");
  EXPECT_EQ(converted.entries[0]["parentId"], nullptr);
  EXPECT_EQ(converted.entries[1]["parentId"], "codex-1");
  // The import record links to the last entry, so the chain of parents has no gap.
  EXPECT_EQ(converted.import["parentId"], "codex-4");
}

TEST_F(CodexConversionTest, ModelChangesCompactionsAndTheSharedCallNames) {
  std::string body = std::string(kMeta) + "\n";
  // The model name "codex" gives no entry, and neither does repeating the current model below, so
  // three turn contexts leave one model change.
  body += R"({"type":"turn_context","payload":{"model":"codex"}})" "\n";
  body += R"({"type":"turn_context","payload":{"model":"gpt-5"}})" "\n";
  body += R"({"type":"turn_context","payload":{"model":"gpt-5"}})" "\n";
  // A summary of white space alone is dropped; the next one is trimmed to "summary" and kept.
  body += R"({"type":"compacted","payload":{"message":"  \n "}})" "\n";
  body += R"({"type":"compacted","payload":{"message":" summary "}})" "\n";
  // Records "shell" for the id "c". The output at the end of the body has to find it again after
  // two unrelated events in between, so both converters must work on one map.
  body += R"({"type":"response_item","payload":{"type":"function_call","call_id":"c","name":"shell","arguments":"{}"}})" "\n";
  body += event(R"({"type":"dynamic_tool_call_response","call_id":"d","tool":"t"})");
  body += event(R"({"type":"user_message","message":"typed"})");
  body += R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"ok"}})" "\n";
  auto const converted = convert(body);
  ASSERT_EQ(converted.entries.size(), 6u);
  EXPECT_EQ(converted.entries[0]["type"], "model_change");
  EXPECT_EQ(converted.entries[0]["model"], "openai-codex/gpt-5");
  EXPECT_EQ(converted.entries[1]["type"], "compaction");
  EXPECT_EQ(converted.entries[1]["summary"], "summary");
  // The compaction is the second entry, so this is its own id: what follows it is kept.
  EXPECT_EQ(converted.entries[1]["firstKeptEntryId"], "codex-2");
  EXPECT_EQ(converted.entries[1]["shortSummary"], "Imported Codex compaction");
  EXPECT_EQ(converted.entries[1]["tokensBefore"], 0);
  // The model of the latest turn context is handed on to the messages after it.
  EXPECT_EQ(converted.entries[2]["message"]["model"], "gpt-5");
  EXPECT_EQ(converted.entries[3]["message"]["toolName"], "t");
  // Event user messages carry a plain text, response items a part list.
  EXPECT_EQ(converted.entries[4]["message"]["content"], "typed");
  EXPECT_EQ(converted.entries[5]["message"]["toolName"], "shell");
  // Event user texts never name the session.
  EXPECT_EQ(converted.name["name"], "旧版 Codex 对话");
}

TEST_F(CodexConversionTest, RollbacksRemoveUserTurnsAndRenumber) {
  std::string body = std::string(kMeta) + "\n";
  // Comes before any user message and so belongs to no user turn. No rollback may remove it.
  body += reply_item("before", "2025-05-07T17:30:00.000Z");
  for (auto const* turn : {"one", "two", "three"}) {
    body += user_item(turn, "2025-05-07T17:30:01.000Z");
    body += reply_item(std::string("re ") + turn, "2025-05-07T17:30:02.000Z");
  }
  // "after" follows the rollback in the file, so it has to stay: a rollback affects only what was
  // collected before it.
  auto with_rollback = [&](char const* turns) {
    return body + event(std::string(R"({"type":"thread_rolled_back","num_turns":)") + turns + "}") +
           reply_item("after", "2025-05-07T17:31:00.000Z");
  };
  // Two turns back removes "two" and "three" with their replies, four entries in all.
  auto converted = convert(with_rollback("2"));
  std::vector<std::string> texts;
  for (auto const& entry : converted.entries) texts.push_back(entry["message"]["content"][0]["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "one", "re one", "after"}));
  // Numbers are given without gaps once the removed entries are gone, so "after" is codex-4, and
  // the import record follows as codex-5.
  EXPECT_EQ(ids(converted.entries), (std::vector<std::string>{"codex-1", "codex-2", "codex-3", "codex-4"}));
  EXPECT_EQ(converted.import["id"], "codex-5");

  // More turns than the three that exist is no error: every user turn goes, and the reply ahead of
  // them stays.
  converted = convert(with_rollback("7"));
  texts.clear();
  for (auto const& entry : converted.entries) texts.push_back(entry["message"]["content"][0]["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "after"}));
  // The title still comes from the whole rollout.
  EXPECT_EQ(converted.header["title"], "one");
}

TEST_F(CodexConversionTest, ThreadRenameOnlyWhenNoTitleYet) {
  std::string const renamed = std::string(kMeta) + "\n" + event(R"({"type":"thread_name_updated","thread_name":"   "})") +
                              event(R"({"type":"thread_name_updated","thread_name":"later"})");
  // The title rule passes over the blank rename but takes the later one.
  EXPECT_EQ(convert(renamed).name["name"], "later");
  // Without a title from the rule, the first rename in file order becomes it, even a blank one.
  EXPECT_EQ(convert(std::string(kMeta) + "\n" + event(R"({"type":"thread_name_updated","thread_name":"   "})")).header["title"],
            "   ");
  // A usable index title comes before both renames, and the header and the name record agree on
  // it.
  auto const indexed = convert(renamed, "From index");
  EXPECT_EQ(indexed.header["title"], "From index");
  EXPECT_EQ(indexed.name["name"], "From index");
}

TEST_F(CodexConversionTest, StagingFileIsOverwrittenAndFailuresAreTexts) {
  fs::path staging = target();
  staging += ".staging";
  // Puts a leftover staging file in the way. The conversion has to replace it and then clear it
  // away instead of failing.
  temp.write(fs::relative(staging, temp.path()), std::string(5000, 'x'));
  convert(std::string(kMeta) + "\n");
  EXPECT_FALSE(fs::exists(staging));

  // Gives an empty text on success, so a conversion that wrongly succeeds shows up as a mismatch
  // with the expected message.
  auto failure = [&](std::string const& body) {
    auto const status = convert_codex_rollout(rollout(body), temp.path() / "other.jsonl", workspace(), std::nullopt);
    return status ? std::string() : status.error();
  };
  // An empty id and a rollout without any meta record count as the same failure, while an id with
  // a character that is not allowed has a message of its own.
  EXPECT_EQ(failure(R"({"type":"session_meta","payload":{"id":""}})"), "旧版会话缺少标识");
  EXPECT_EQ(failure(R"({"type":"event_msg","payload":{}})"), "旧版会话缺少标识");
  EXPECT_EQ(failure(R"({"type":"session_meta","payload":{"id":"a_b"}})"), "旧版会话标识无效");
  EXPECT_EQ(failure("not json"), "旧版会话为空或格式损坏");
  // None of the failed runs may leave a target file behind.
  EXPECT_FALSE(fs::exists(temp.path() / "other.jsonl"));
  // A bare file name has no folder part, so there is no target folder to work with and the
  // conversion is refused.
  EXPECT_EQ(convert_codex_rollout(rollout(kMeta), "codex-abc.jsonl", workspace(), std::nullopt).error(), "迁移目标目录无效");
}

TEST_F(CodexConversionTest, ConvertedSessionIsListedWithItsTitle) {
  convert(std::string(kMeta) + "\n" + user_item("Fix the parser", "2025-05-07T17:30:00.000Z"));
  // The listing starts at the sessions folder, so it has to look inside .codex-imported to find
  // the converted file.
  auto const listed = list_session_folder(temp.path() / "omp-home/sessions");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Fix the parser");
  EXPECT_EQ(listed[0]["preview"], "Fix the parser");
  EXPECT_EQ(listed[0]["path"], path_text(target()));
}

}  // namespace
}  // namespace orv
