#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "support/json.h"

namespace orv {

// The content rules of the Codex import: one rollout record's payload becomes Pi messages. Everything here is
// pure; input that fits no rule yields nothing and costs the imported session only that record. Every object
// is a key-sorted Json, so written records list their keys in ascending byte order.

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

// A message entry {"message", "type": "message"} with the time the converter stamps on it.
struct CodexEntry {
  Json entry;
  std::int64_t timestamp = 0;
};

inline constexpr std::string_view kCodexStopReasonStop = "stop";
inline constexpr std::string_view kCodexStopReasonToolUse = "toolUse";

// The field's text when `value` is an object whose `key` is a JSON string.
std::optional<std::string> json_string_field(Json const& value, std::string_view key);

Json codex_assistant_message(Json parts, std::int64_t timestamp, std::string_view model, std::string_view stop_reason);
// `content` null: absent. Always an array.
Json convert_codex_content_parts(Json const* content);
std::optional<Json> convert_codex_image_part(Json const& item);
// `value` null: absent. Always an object.
Json codex_tool_arguments(Json const* value);
// `output` null: the key is missing (an empty list), which differs from a JSON null (the text "null").
Json codex_tool_result_content(Json const* output);
std::string join_content_texts(Json const& parts);

std::optional<Json> convert_codex_response_items(Json const& item, std::int64_t timestamp, std::string_view model,
                                                 ToolNamesByCallId& names);
SeenResponseItems collect_seen_response_items(std::vector<Json> const& records);
void wrap_message_entries(std::vector<CodexEntry>& entries, std::vector<Json> messages, std::int64_t timestamp);

// Titles: the index name, else the latest usable thread rename, else the first usable user text.
std::optional<std::string> resolve_codex_session_title(std::vector<Json> const& records,
                                                       std::optional<std::string_view> index_name);
std::vector<std::string> collect_user_input_texts(Json const& content);
// White space collapsed; nothing when empty or when it begins with text the engine injects; at most 80
// scalar values.
std::optional<std::string> codex_title_candidate(std::string_view text);

// What one event record adds to the session.
struct CodexThreadName {
  std::string name;
};
struct CodexRollback {
  std::uint64_t turns = 0;
};
using CodexEventResult = std::variant<std::monostate, std::vector<Json>, CodexThreadName, CodexRollback>;

CodexEventResult convert_codex_event_messages(Json const& payload, std::int64_t timestamp, std::string_view model,
                                              SeenResponseItems const& seen, ToolNamesByCallId& names);
std::optional<std::vector<Json>> convert_codex_tool_event(Json const& payload, std::int64_t timestamp,
                                                          std::string_view model, SeenResponseItems const& seen,
                                                          ToolNamesByCallId& names);

}  // namespace orv
