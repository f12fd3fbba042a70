// The Codex conversion, record by record from parsed values straight to text, against the conversion it
// replaced (bench/legacy_codex_conversion.h: every record a document, converted into documents and written
// again), on a generated corpus of 400 rollouts of about 100 KB that mixes every record kind the converter
// knows with the odd forms rollouts can hold (repeated keys, escapes, numbers past 64 bits, deep nesting,
// carriage returns, broken lines, rollbacks, images, renames). First both convert every rollout and their
// outputs are compared byte for byte (the session's random id aside); then each is timed on the same texts,
// in memory (no file is written).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/legacy_codex_conversion.h"
#include "sessions/codex_conversion.h"
#include "support/json.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Generates a corpus of rollout texts from a fixed seed, runs the old and the new conversion over
// it and checks that they agree before timing them. CorpusWriter makes the texts, corpus() keeps
// them for the whole process, and input_of gives both conversions the same input for a rollout.
// legacy_output and new_output each reduce a conversion to one string, which the comparison and
// the timings share. An error becomes a string too, so a rollout that one side rejects and the
// other converts shows up as a difference.
constexpr int kRollouts = 400;
constexpr std::size_t kRolloutBytes = 100 * 1024;

// Writes one rollout after another from a single random sequence. The text and the clock start
// afresh for each rollout but the generator does not, so a rollout's content depends on the ones
// made before it. Adding, removing or reordering a random draw changes everything generated after
// it.
class CorpusWriter {
 public:
  explicit CorpusWriter(unsigned seed) : random_(seed) {}

  std::string rollout(int index) {
    text_.clear();
    second_ = 0;
    std::string const id = fmt::format("0199a000-0000-7000-8000-{:012}", index);
    // The recorded folder exists for some rollouts ("/" and "/tmp"), not for others.
    std::string const cwd = pick({"/", "/tmp", "/home/nobody/project", ""});
    // In about one rollout in twenty, the session_meta record is not the first line.
    if (chance(0.05)) line(R"({"type":"event_msg","payload":{"type":"user_message","message":"before meta"}})");
    // One rollout in twenty has an empty session_meta payload, so neither an id nor a folder can
    // be read from it. In the others, one in ten names the id session_id instead of id.
    if (chance(0.05)) {
      record("session_meta", Json::object());
    } else {
      Json meta = {{"cwd", cwd}, {"originator", "codex_cli_rs"}, {"cli_version", "0.40.0"}};
      meta[chance(0.9) ? "id" : "session_id"] = id;
      meta["timestamp"] = pick_time();
      record("session_meta", meta);
    }
    // A second session_meta with another id, so that the corpus also covers which of the two wins.
    if (chance(0.3)) record("session_meta", {{"id", "late-meta"}});
    // The size is checked between turns, so a rollout ends with a whole turn and runs somewhat
    // past 100 KiB.
    for (int turn = 0; text_.size() < kRolloutBytes; ++turn) add_turn(index, turn);
    return text_;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string pick(std::initializer_list<char const*> options) {
    return *(options.begin() + below(static_cast<int>(options.size())));
  }

  // Five of the eight draws give an odd form and the other three the usual text. With second_ at
  // 61 the usual form is 2025-05-07T17:01:01.061Z. Since the forms are mixed at random, the times
  // in a rollout do not rise steadily.
  Json pick_time() {
    switch (below(8)) {
      case 0: return Json(1'746'638'661 + second_);            // seconds
      // second_ is added to a count of milliseconds here, so this form moves by one millisecond
      // for each record and not by one second.
      case 1: return Json(1'746'638'661'000 + second_);        // milliseconds
      case 2: return Json("2025-05-07 17:24:21.5+02:00");
      case 3: return Json("not a time");
      case 4: return Json(1.5);
      default:
        return Json(fmt::format("2025-05-07T17:{:02}:{:02}.{:03}Z", second_ / 60 % 60, second_ % 60, second_ % 1000));
    }
  }

  // Joins one to twelve fragments with spaces. Many need escaping in JSON (quotes, backslash, tab,
  // line break, a control character), some are several bytes long in UTF-8, and one is nothing but
  // spaces, so a text can be blank.
  std::string words() {
    static char const* const kWords[] = {"请检查", "模块", "error", "handling", "tests", "\"quoted\"", "back\\slash",
                                         "tab\there", "line\nbreak", "emoji 😀", "é", "\u00a0", "control\x01",
                                         "# AGENTS.md instructions", "<environment_context>", "  ", "ok"};
    std::string out;
    int const count = 1 + below(12);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += kWords[below(static_cast<int>(std::size(kWords)))];
    }
    return out;
  }

  // Appends a line as it stands, without checking that it is JSON, which lets add_turn write
  // broken records. About one line in fifty ends in a carriage return and a line feed.
  void line(std::string_view text) {
    text_ += text;
    text_ += chance(0.02) ? "\r\n" : "\n";
  }

  // Wraps a payload in the outer record and writes it in compact form. About three records in a
  // hundred have no timestamp. The clock moves on once for each record written here; lines given
  // straight to line() leave it alone.
  void record(std::string_view type, Json payload) {
    Json record = {{"payload", std::move(payload)}, {"type", type}};
    if (!chance(0.03)) record["timestamp"] = pick_time();
    ++second_;
    line(to_compact_json(record));
  }

  // Makes zero to three parts, so an empty list is a regular outcome. Half of the parts are texts
  // of the given type; the rest are images or a refusal.
  Json content(std::string_view text_type) {
    Json parts = Json::array();
    int const count = below(4);
    for (int i = 0; i < count; ++i) {
      switch (below(6)) {
        case 0: parts.push_back({{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}, {"detail", pick({"high", "medium", "low"})}}); break;
        // Image addresses at the edges: a remote one, a scheme in capitals, a data address without
        // a media type, and one with no data after the comma.
        case 1: parts.push_back({{"type", "input_image"}, {"image_url", pick({"https://x/a.png", "DATA:image/png;base64,A", "data:;base64,A", "data:image/png;base64,"})}}); break;
        case 2: parts.push_back({{"type", "refusal"}, {"text", "no"}}); break;
        default: parts.push_back({{"type", text_type}, {"text", words()}});
      }
    }
    return parts;
  }

  void add_turn(int index, int turn) {
    // The number is drawn from 0 up to this turn, so calls and outputs can share an id, and an
    // output can come before its call or have none. In rollout 7, turn 3 uses one of call_7_0 to
    // call_7_3.
    std::string const call = fmt::format("call_{}_{}", index, below(turn + 1));
    std::string const question = words();
    // Draws 0 to 16 write one special record each; the remaining seven of the 24 write the
    // ordinary turn under default.
    switch (below(24)) {
      case 0: record("turn_context", {{"model", pick({"gpt-5-codex", "o3", "gpt-5-codex"})}}); break;
      case 1: record("compacted", {{"message", chance(0.2) ? std::string(" \n ") : words()}}); break;
      // The number of turns is 0 to 2, and in one case out of ten 3 is taken off, which gives -3
      // to -1.
      case 2: record("event_msg", {{"type", "thread_rolled_back"}, {"num_turns", below(3) - (chance(0.1) ? 3 : 0)}}); break;
      case 3: record("event_msg", {{"type", "thread_name_updated"}, {"thread_name", words()}}); break;
      case 4: record("event_msg", {{"type", "web_search_end"}, {chance(0.5) ? "call_id" : "callId", call}, {"query", "q"}, {"action", {{"query", "q"}}}}); break;
      case 5: record("event_msg", {{"type", "dynamic_tool_call_request"}, {"call_id", call}, {"tool", "browser"}, {"arguments", R"({"u":1,"u":2})"}}); break;
      case 6: record("event_msg", {{"type", "dynamic_tool_call_response"}, {"call_id", call}, {"success", chance(0.5)}, {"content_items", content("input_text")}}); break;
      case 7: record("event_msg", {{"type", "dynamic_tool_call_response"}, {"call_id", call}, {"error", words()}}); break;
      case 8: record("response_item", {{"type", "custom_tool_call"}, {"call_id", call}, {"name", "apply_patch"}, {"input", words()}}); break;
      case 9: record("response_item", {{"type", "web_search_call"}, {"id", call}, {"action", {{"query", words()}, {"zeta", {1, 2.5, -3, nullptr, true}}, {"alpha", Json::object()}}}}); break;
      case 10: record("response_item", {{"type", "tool_search_output"}, {"call_id", call}, {"status", pick({"failed", "ok"})}, {"tools", Json::array({{{"name", "t"}, {"type", "function"}}})}}); break;
      case 11: record("response_item", {{"type", "function_call_output"}, {"call_id", call}, {"output", pick_output()}}); break;
      // Written as raw text, since a Json object holds one value per key and could not carry the
      // repeated ones.
      case 12: line(R"({"type":"response_item","type":"response_item","payload":{"type":"message","role":"user","role":"assistant","content":[{"type":"output_text","text":"repeated keys"}]}})"); break;
      // Raw text again, to keep the numbers as spelled: 18446744073709551616 is 2^64, one more
      // than an unsigned 64-bit integer holds, and 1e400 is beyond the range of a double.
      case 13: line(R"({"type":"response_item","payload":{"type":"function_call","call_id":"big","name":"n","arguments":{"n":18446744073709551616,"m":-0,"k":1e400}}})"); break;
      case 14: line(R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"big","output":{"huge":18446744073709551616}}})"); break;
      // The 126 arrays sit inside the payload and the record, which makes a nesting depth of 128.
      case 15: line(std::string(R"({"type":"event_msg","payload":{"type":"exec","deep":)") + std::string(126, '[') + std::string(126, ']') + "}}"); break;
      // Either an object cut off after its key or a string with the byte 0xff, which cannot occur
      // in valid UTF-8.
      case 16: line(chance(0.5) ? std::string("{\"broken\":") : std::string("{\"bad\":\"\xff\"}")); break;
      default: {
        record("response_item", {{"type", "message"}, {"role", pick({"user", "user", "developer"})}, {"content", content("input_text")}});
        record("event_msg", {{"type", "user_message"}, {"message", chance(0.7) ? question : words()}});
        record("response_item", {{"type", "reasoning"}, {"summary", Json::array({{{"type", "summary_text"}, {"text", words()}}})}, {"content", chance(0.3) ? Json(nullptr) : Json::array({{{"text", words()}}})}});
        record("event_msg", {{"type", "agent_reasoning"}, {"text", words()}});
        record("response_item", {{"type", "function_call"}, {"name", "shell"}, {"call_id", call},
                                 {"arguments", pick({R"({"command":["rg","-n","handle"],"workdir":"/w"})", "[1,2]", "not json", R"({"a":{"b":[1.25e-7,1e21]}})"})}});
        record("response_item", {{"type", "function_call_output"}, {"call_id", call}, {"output", pick_output()}});
        record("response_item", {{"type", "message"}, {"role", "assistant"}, {"content", content("output_text")}});
        record("event_msg", {{"type", "agent_message"}, {"message", words()}});
        record("event_msg", {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", 1000 * turn}}}}}});
      }
    }
  }

  // Gives an output in each shape in turn: empty list, number, null, list of parts, or, in two
  // draws of six, a long text. The text line is 72 bytes, so 21 of them are joined to pass 1500,
  // giving 1512.
  Json pick_output() {
    std::string output;
    switch (below(6)) {
      case 0: return Json::array();
      case 1: return Json(5);
      case 2: return Json(nullptr);
      case 3: return content("input_text");
      default:
        while (output.size() < 1500) output += "src/module/file.rs:120: fn handle(&self) -> Result<()> { 处理请求 }\n";
        return Json(output);
    }
  }

  std::mt19937 random_;
  std::string text_;
  int second_ = 0;
};

struct Corpus {
  fs::path folder;
  std::vector<std::string> texts;
  std::vector<fs::path> sources;
};

// Built on first use and shared by all the benchmarks here. The source paths only name files,
// since the texts stay in memory; what is made on disk is the empty folder.
Corpus const& corpus() {
  static Corpus const made = [] {
    Corpus result;
    result.folder = fs::temp_directory_path() / "orv-bench-codex-compare";
    fs::remove_all(result.folder);
    fs::create_directories(result.folder);
    CorpusWriter writer(20251219);
    // Must run in index order, because all the rollouts draw on the writer's one random sequence.
    for (int i = 0; i < kRollouts; ++i) {
      result.texts.push_back(writer.rollout(i));
      result.sources.push_back(result.folder /
                               fmt::format("rollout-2025-05-07T17-00-00-0199a000-0000-7000-8000-{:012}.jsonl", i));
    }
    return result;
  }();
  return made;
}

CodexConversionInput input_of(int index) {
  auto const& data = corpus();
  // Both conversions get the same source path, workspace and fallback time. Rollouts 0, 3, 6 and
  // so on also carry a title from the index, so both ways of finding a title are covered.
  return CodexConversionInput{.source_path = data.sources[static_cast<std::size_t>(index)],
                              .workspace = data.folder / "workspaces" / std::to_string(index),
                              .index_title = index % 3 == 0 ? std::optional<std::string>("索引 标题") : std::nullopt,
                              .start_fallback_millis = 1'700'000'000'000};
}

std::string legacy_output(int index) {
  auto const records = legacy_codex::parse_codex_rollout_text(corpus().texts[static_cast<std::size_t>(index)]);
  auto const input = input_of(index);
  auto const lines = legacy_codex::convert_codex_records(
      records, legacy_codex::CodexConversionInput{.source_path = input.source_path,
                                                  .workspace = input.workspace,
                                                  .index_title = input.index_title,
                                                  .start_fallback_millis = input.start_fallback_millis});
  if (!lines) return "error: " + lines.error();
  std::string out;
  for (auto const& line : *lines) out += line + "\n";
  return out;
}

std::string new_output(int index) {
  CodexRolloutText const text(corpus().texts[static_cast<std::size_t>(index)]);
  auto const input = input_of(index);
  auto const out = convert_codex_rollout_text(text, scan_codex_rollout(text, input.source_path), input);
  return out ? *out : "error: " + out.error();
}

// The header's random session id, made equal.
std::string without_session_id(std::string text) {
  // The searched text is 7 characters long, so the id starts at at + 7, and its 36 characters
  // become zeros. The position must lie before the first line break, so that an id further down is
  // still compared.
  std::size_t const at = text.find(R"(,"id":")");
  if (at != std::string::npos && at < text.find('\n')) text.replace(at + 7, 36, std::string(36, '0'));
  return text;
}

void BM_CompareOutputs(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    int differing = 0;
    bytes = 0;
    for (int i = 0; i < kRollouts; ++i) {
      std::string const old_text = without_session_id(legacy_output(i));
      std::string const new_text = without_session_id(new_output(i));
      bytes += new_text.size();
      if (old_text != new_text) {
        // Every difference is counted, but only the first three are printed.
        if (++differing <= 3) {
          std::size_t at = 0;
          while (at < old_text.size() && at < new_text.size() && old_text[at] == new_text[at]) ++at;
          // Shows 240 bytes of each text, starting 80 before the difference: at byte 200 that is
          // bytes 120 to 359. The scan stops at the end of the shorter text, so the start is never
          // past the end of either.
          std::fprintf(stderr, "rollout %d differs at byte %zu:\n  old: %s\n  new: %s\n", i, at,
                       old_text.substr(at > 80 ? at - 80 : 0, 240).c_str(), new_text.substr(at > 80 ? at - 80 : 0, 240).c_str());
        }
      }
    }
    if (differing > 0) {
      state.SkipWithError(fmt::format("{} of {} converted rollouts differ", differing, kRollouts).c_str());
      return;
    }
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_LegacyConversion(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRollouts; ++i) benchmark::DoNotOptimize(legacy_output(i));
    // Counts the input bytes, as BM_Conversion does, so the two rates can be compared directly.
    for (auto const& text : corpus().texts) total += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_Conversion(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRollouts; ++i) benchmark::DoNotOptimize(new_output(i));
    for (auto const& text : corpus().texts) total += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// Registered first, so in a full run the corpus is built here and not inside the two timings. One
// pass is enough, as a second would compare the same texts.
BENCHMARK(BM_CompareOutputs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LegacyConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv

BENCHMARK_MAIN();
