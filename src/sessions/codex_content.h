#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

namespace orv {

// The content rules of the Codex import: one rollout record's payload becomes Pi messages, read from the
// parsed record and written straight as compact JSON text, without a document in between. Everything here is
// pure; input that fits no rule yields nothing and costs the imported session only that record. Written
// objects list their keys in ascending byte order, copied input values included.

// A value of a parsed rollout record. Of a repeated key, the last value counts, as the engine's reader takes it.
using CodexValue = simdjson::dom::element;

// The member `key` of an object (the last one of that key); nothing when `value` is no object or has none.
std::optional<CodexValue> codex_member(CodexValue value, std::string_view key);
// The member's text when it is a JSON string.
std::optional<std::string_view> codex_text_field(CodexValue value, std::string_view key);
// `value` as compact JSON with the keys of every object in ascending byte order, each key once (its last
// value), numbers in the writer's form.
void append_sorted_json(std::string& out, CodexValue value);

// Call id -> tool name of one rollout, filled by the calls in file order (the latest call with an id wins)
// and read by the results.
using ToolNamesByCallId = std::unordered_map<std::string, std::string>;

// What the response items of a whole rollout already carry, so that the event view of the same conversation
// is not imported a second time.
struct SeenResponseItems {
  std::unordered_set<std::string> user_texts;
  std::unordered_set<std::string> assistant_texts;  // assistant message texts and every single reasoning text
  std::unordered_set<std::string> call_ids;
};
// Adds what one record carries (only "response_item" records carry anything).
void collect_seen_response_items(SeenResponseItems& seen, CodexValue record);

inline constexpr std::string_view kCodexStopReasonStop = "stop";
inline constexpr std::string_view kCodexStopReasonToolUse = "toolUse";

// Converted Pi messages, written one after another into one text; each message is a span of it.
struct CodexMessageList {
  struct Message {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool user = false;  // a user message (a rollback removes turns from the last of these)
  };
  std::string text;
  std::vector<Message> messages;

  std::string_view message_text(std::size_t index) const {
    return std::string_view(text).substr(messages[index].begin, messages[index].end - messages[index].begin);
  }
};

// The message of one response item, appended to `list` (at most one).
void convert_codex_response_items(CodexMessageList& list, CodexValue item, std::int64_t timestamp,
                                  std::string_view model, ToolNamesByCallId& names);

// The content array of a tool result. `output` nothing: the key is missing (an empty list), which differs from
// a JSON null (the text "null").
void codex_tool_result_content(std::string& out, std::optional<CodexValue> output);

// What one event record adds besides its messages (appended to the list).
struct CodexEventOutcome {
  std::optional<std::string> thread_name;
  std::optional<std::uint64_t> rollback_turns;
};
CodexEventOutcome convert_codex_event_messages(CodexMessageList& list, CodexValue payload, std::int64_t timestamp,
                                               std::string_view model, SeenResponseItems const& seen,
                                               ToolNamesByCallId& names);

// Titles: the index name, else the latest usable thread rename, else the first usable user text. Gathered
// record by record in file order.
class CodexTitleFacts {
 public:
  void add(CodexValue record);
  std::optional<std::string> resolve(std::optional<std::string_view> index_name) const;
  // The first thread rename of the rollout as written, usable or not: the title when nothing resolves.
  std::optional<std::string> const& first_thread_name() const { return first_thread_name_; }

 private:
  std::optional<std::string> latest_rename_;
  std::optional<std::string> first_user_text_;
  std::optional<std::string> first_thread_name_;
};
// White space collapsed; nothing when empty or when it begins with text the engine injects; at most 80
// scalar values.
std::optional<std::string> codex_title_candidate(std::string_view text);

}  // namespace orv
