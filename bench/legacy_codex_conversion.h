// The Codex conversion as it was before it wrote records straight from parsed values: every record read into
// a document, converted into documents and written again. Kept only beside the benchmark that compares the
// two byte for byte; the program does not use it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "sessions/codex_conversion.h"
#include "sessions/json_lines.h"
#include "support/clock.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/json.h"
#include "support/os_error.h"
#include "support/path_text.h"
#include "support/text.h"

namespace orv::legacy_codex {

namespace fs = std::filesystem;
// Last resort: convert_codex_records uses it only when the index name, the renames and the user
// texts gave no title.
inline constexpr std::string_view kCodexDefaultTitle = "旧版 Codex 对话";
inline constexpr std::string_view kCodexImportSource = "codex";
// The path serves twice: its stem supplies a session id when the session_meta payload has none,
// and its text is recorded in the import entry.
struct CodexConversionInput {
  std::filesystem::path source_path;
  std::filesystem::path workspace;  // used (and created) when the recorded cwd is no folder
  // First choice for the title, but it must pass codex_title_candidate. A blank or injected name
  // here falls through to the titles found in the rollout.
  std::optional<std::string> index_title;
  // Milliseconds since the epoch. It becomes the session start when there is no session_meta
  // payload, or when that payload's timestamp is missing or unreadable.
  std::int64_t start_fallback_millis = 0;  // the rollout's modification time
};


// The content rules of the Codex import: one rollout record's payload becomes Pi messages. Everything here is
// pure; input that fits no rule yields nothing and costs the imported session only that record. Every object
// is a key-sorted Json, so written records list their keys in ascending byte order.

// Call id -> tool name of one rollout, filled by the calls in file order (the latest call with an id wins)
// and read by the results.
using ToolNamesByCallId = std::unordered_map<std::string, std::string>;

// What the response items of a whole rollout already carry, so that the event view of the same conversation
// is not imported a second time.
struct SeenResponseItems {
  // Whole message texts, with the text parts of one message joined without a separator, because an
  // event carries the same message as a single string.
  std::unordered_set<std::string> user_texts;
  std::unordered_set<std::string> assistant_texts;  // assistant message texts and every single reasoning text
  // Ids that tool events are checked against; an event whose id is in here yields no messages.
  std::unordered_set<std::string> call_ids;
};

// A message entry {"message", "type": "message"} with the time the converter stamps on it.
struct CodexEntry {
  // Has no id, parentId or timestamp until the whole rollout is read. Rollbacks cut entries off
  // the end before that, so the numbering has no gaps and no parentId names a removed entry.
  Json entry;
  std::int64_t timestamp = 0;
};

inline constexpr std::string_view kCodexStopReasonStop = "stop";
// Goes with messages that hold a toolCall part; texts and reasoning carry the other reason.
inline constexpr std::string_view kCodexStopReasonToolUse = "toolUse";

// The field's text when `value` is an object whose `key` is a JSON string.
std::optional<std::string> json_string_field(Json const& value, std::string_view key);

// `parts` becomes the content. Anything but an array is replaced by an empty one, so the content
// of the message is an array in either case.
Json codex_assistant_message(Json parts, std::int64_t timestamp, std::string_view model, std::string_view stop_reason);
// `content` null: absent. Always an array.
Json convert_codex_content_parts(Json const* content);
// Handles text items as well as images. Nothing comes back for an item that fits neither form.
std::optional<Json> convert_codex_image_part(Json const& item);
// `value` null: absent. Always an object.
Json codex_tool_arguments(Json const* value);
// `output` null: the key is missing (an empty list), which differs from a JSON null (the text "null").
Json codex_tool_result_content(Json const* output);
std::string join_content_texts(Json const& parts);

// Yields at most one message per item. Call items also write to `names`, so items must be passed
// in file order for a result to find the name of its call.
std::optional<Json> convert_codex_response_items(Json const& item, std::int64_t timestamp, std::string_view model,
                                                 ToolNamesByCallId& names);
// Needs the complete rollout before the first event is converted, because an event may stand ahead
// of the response item that repeats it.
SeenResponseItems collect_seen_response_items(std::vector<Json> const& records);
void wrap_message_entries(std::vector<CodexEntry>& entries, std::vector<Json> messages, std::int64_t timestamp);

// Titles: the index name, else the latest usable thread rename, else the first usable user text.
std::optional<std::string> resolve_codex_session_title(std::vector<Json> const& records,
                                                       std::optional<std::string_view> index_name);
// Takes only items typed "input_text" or "text" and keeps their order; a content that is no array
// gives an empty list.
std::vector<std::string> collect_user_input_texts(Json const& content);
// White space collapsed; nothing when empty or when it begins with text the engine injects; at most 80
// scalar values.
std::optional<std::string> codex_title_candidate(std::string_view text);

// What one event record adds to the session.
struct CodexThreadName {
  // The name as recorded: not collapsed, shortened or checked against the injected prefixes.
  std::string name;
};
struct CodexRollback {
  // Number of user turns to remove from the end. It may exceed the turns present, in which case
  // the removal stops when none is left.
  std::uint64_t turns = 0;
};
using CodexEventResult = std::variant<std::monostate, std::vector<Json>, CodexThreadName, CodexRollback>;

// std::monostate means the event adds nothing. Tool events may return two messages, which must
// stay in the order given.
CodexEventResult convert_codex_event_messages(Json const& payload, std::int64_t timestamp, std::string_view model,
                                              SeenResponseItems const& seen, ToolNamesByCallId& names);
std::optional<std::vector<Json>> convert_codex_tool_event(Json const& payload, std::int64_t timestamp,
                                                          std::string_view model, SeenResponseItems const& seen,
                                                          ToolNamesByCallId& names);




namespace {

constexpr std::string_view kCodexApi = "openai-codex-responses";
constexpr std::string_view kCodexProvider = "openai-codex";
constexpr std::size_t kMaxTitleScalars = 80;
// Texts the engine puts in front of a conversation; a title never begins with one of them.
constexpr std::array<std::string_view, 8> kInjectedPrefixes = {
    "# AGENTS.md instructions", "<environment_context>", "<INSTRUCTIONS>", "<permissions instructions>",
    "<collaboration_mode>", "The following is the Codex agent history", "You are ChatGPT", "You are Codex"};
// A detail outside this list is dropped from the part while the image itself is kept.
constexpr std::array<std::string_view, 4> kImageDetails = {"low", "high", "auto", "original"};

// False for a missing member and for one that is no string. The text is compared by reference, so
// scanning many records copies no strings.
bool string_member_is(Json const& value, std::string_view key, std::string_view expected) {
  Json const* found = json_member(value, key);
  return found != nullptr && found->is_string() && found->get_ref<std::string const&>() == expected;
}

// "call_id" when it is text, else "id" when it is text.
std::optional<std::string> call_or_item_id(Json const& item) {
  // An empty "call_id" still counts as text and is returned, so "id" is read only when "call_id"
  // is missing or of another type.
  if (auto id = json_string_field(item, "call_id")) return id;
  return json_string_field(item, "id");
}

Json text_part(std::string text) { return Json{{"text", std::move(text)}, {"type", "text"}}; }
Json thinking_part(std::string text) { return Json{{"thinking", std::move(text)}, {"type", "thinking"}}; }

// Shared by response items and tool events, so both views of a result produce the same members.
Json tool_result_message(Json content, bool is_error, std::int64_t timestamp, std::string call_id, std::string name) {
  return Json{{"content", std::move(content)}, {"isError", is_error},         {"role", "toolResult"},
              {"timestamp", timestamp},        {"toolCallId", std::move(call_id)}, {"toolName", std::move(name)}};
}

// Builds the call for tool events, which have no response item. It does not touch `names`; the
// caller registers the id itself.
Json tool_call_message(std::string call_id, std::string name, Json arguments, std::int64_t timestamp,
                       std::string_view model) {
  Json part{{"arguments", std::move(arguments)}, {"id", std::move(call_id)}, {"name", std::move(name)},
            {"type", "toolCall"}};
  return codex_assistant_message(Json::array({std::move(part)}), timestamp, model, kCodexStopReasonToolUse);
}

// The "text" of every element of the arrays "summary" and then "content".
template <typename Visit>
void for_each_reasoning_text(Json const& item, Visit visit) {
  // The order matters: summary texts become thinking parts ahead of content texts. A key that is
  // missing or no array is skipped without affecting the other.
  for (char const* key : {"summary", "content"}) {
    Json const* list = json_member(item, key);
    if (list == nullptr || !list->is_array()) continue;
    for (auto const& element : *list) {
      if (auto text = json_string_field(element, "text")) visit(std::move(*text));
    }
  }
}

// Requires an id and a name. The two search types have fixed names because their items are not
// asked for one; the other types without a textual "name" yield nothing and leave `names`
// unchanged.
std::optional<Json> convert_tool_call(Json const& item, std::string_view type, std::int64_t timestamp,
                                      std::string_view model, ToolNamesByCallId& names) {
  auto call_id = call_or_item_id(item);
  if (!call_id) return std::nullopt;
  std::optional<std::string> name;
  if (type == "web_search_call") {
    name = "web_search";
  } else if (type == "tool_search_call") {
    name = "tool_search";
  } else {
    name = json_string_field(item, "name");
  }
  if (!name) return std::nullopt;
  // Registered before the id is moved into the part below. A later result carries only the id and
  // takes its tool name from here: after a call "c1" named "shell", the output for "c1" gets
  // toolName "shell".
  names[*call_id] = *name;
  // Each call type keeps its arguments under its own key. codex_tool_arguments turns whichever is
  // found, or its absence, into an object.
  char const* const arguments_key = type == "custom_tool_call"  ? "input"
                                    : type == "web_search_call" ? "action"
                                                                : "arguments";
  Json part{{"arguments", codex_tool_arguments(json_member(item, arguments_key))},
            {"id", std::move(*call_id)},
            {"name", *name},
            {"type", "toolCall"}};
  // Marks a custom tool call by repeating its name in a second member; the other call types do not
  // get this member.
  if (type == "custom_tool_call") part["customWireName"] = *name;
  return codex_assistant_message(Json::array({std::move(part)}), timestamp, model, kCodexStopReasonToolUse);
}

std::optional<Json> convert_tool_result(Json const& item, std::string_view type, std::int64_t timestamp,
                                        ToolNamesByCallId const& names) {
  // Unlike a call, a result does not fall back to "id": only "call_id" ties it to its call.
  auto call_id = json_string_field(item, "call_id");
  if (!call_id) return std::nullopt;
  bool const search = type == "tool_search_output";
  std::string name;
  // The name comes from the call seen earlier in the file. Without one, a search output can still
  // be named by its type, while other outputs become "unknown".
  if (auto const found = names.find(*call_id); found != names.end()) {
    name = found->second;
  } else {
    name = search ? "tool_search" : "unknown";
  }
  Json content = codex_tool_result_content(json_member(item, search ? "tools" : "output"));
  // Only a tool search output has its status read here. Function and custom tool outputs are
  // written with isError false whatever their text says.
  bool const is_error = search && string_member_is(item, "status", "failed");
  return tool_result_message(std::move(content), is_error, timestamp, std::move(*call_id), std::move(name));
}

// Turns one text event into a message unless the response items already hold it. The comparison is
// exact and on the whole text, so a difference in a single space makes the event count as new.
std::optional<Json> convert_event_text(Json const& payload, std::string_view type, std::int64_t timestamp,
                                       std::string_view model, bool user, char const* field,
                                       std::unordered_set<std::string> const& seen) {
  auto text = json_string_field(payload, field);
  if (!text || text->empty() || seen.contains(*text)) return std::nullopt;
  // Event user messages keep their text as a plain string content, as the engine showed it.
  if (user) return Json{{"content", std::move(*text)}, {"role", "user"}, {"timestamp", timestamp}};
  // Reasoning becomes a "thinking" part and other agent text a "text" part; both are wrapped in an
  // assistant message.
  Json part = type == "agent_reasoning" ? thinking_part(std::move(*text)) : text_part(std::move(*text));
  return codex_assistant_message(Json::array({std::move(part)}), timestamp, model, kCodexStopReasonStop);
}

}  // namespace

// Returns a copy, so callers may move the text onward without changing the record. An empty string
// is a value here, distinct from a missing field.
std::optional<std::string> json_string_field(Json const& value, std::string_view key) {
  Json const* found = json_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json codex_assistant_message(Json parts, std::int64_t timestamp, std::string_view model, std::string_view stop_reason) {
  Json cost{{"cacheRead", 0}, {"cacheWrite", 0}, {"input", 0}, {"output", 0}, {"total", 0}};
  // The usage members are all written as zero, cost included; no token counts are taken from the
  // rollout.
  Json usage{{"cacheRead", 0}, {"cacheWrite", 0}, {"cost", std::move(cost)},
             {"input", 0},     {"output", 0},     {"totalTokens", 0}};
  return Json{{"api", kCodexApi},
              {"content", parts.is_array() ? std::move(parts) : Json::array()},
              {"model", model},
              {"provider", kCodexProvider},
              {"role", "assistant"},
              {"stopReason", stop_reason},
              {"timestamp", timestamp},
              {"usage", std::move(usage)}};
}

// Text items keep even an empty text. An image is accepted only as an inline base64 data URL, so
// one given by a web address yields nothing and leaves no placeholder in the message.
std::optional<Json> convert_codex_image_part(Json const& item) {
  auto const type = json_string_field(item, "type");
  if (!type) return std::nullopt;
  if (*type == "text" || *type == "input_text" || *type == "output_text") {
    auto text = json_string_field(item, "text");
    if (!text) return std::nullopt;
    return text_part(std::move(*text));
  }
  if (*type != "input_image") return std::nullopt;
  auto const url = json_string_field(item, "image_url");
  constexpr std::string_view kDataPrefix = "data:";
  if (!url || !url->starts_with(kDataPrefix)) return std::nullopt;
  std::string_view const rest = std::string_view(*url).substr(kDataPrefix.size());
  constexpr std::string_view kBase64Marker = ";base64,";
  // Splits the URL at the marker. For "data:image/png;base64,AAAA" the rest is
  // "image/png;base64,AAAA" and the marker is at 9, giving the media type "image/png" and the data
  // "AAAA".
  std::size_t const marker = rest.find(kBase64Marker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view const media_type = rest.substr(0, marker);
  std::string_view const data = rest.substr(marker + kBase64Marker.size());
  // Both halves must be present, but the data is passed on as text without being decoded or
  // checked as base64.
  if (media_type.empty() || data.empty()) return std::nullopt;
  Json part{{"data", data}, {"mimeType", media_type}, {"type", "image"}};
  if (auto const detail = json_string_field(item, "detail")) {
    for (auto const allowed : kImageDetails) {
      if (*detail == allowed) part["detail"] = *detail;
    }
  }
  return part;
}

// Keeps the order of the items and leaves out those that do not convert, so the result may be
// shorter than the input, or empty.
Json convert_codex_content_parts(Json const* content) {
  Json parts = Json::array();
  if (content == nullptr || !content->is_array()) return parts;
  for (auto const& item : *content) {
    if (auto part = convert_codex_image_part(item)) parts.push_back(std::move(*part));
  }
  return parts;
}

// A string is first read as JSON and used when it holds an object: "{\"a\":1}" becomes {"a":1}.
// Other text, including valid JSON such as "[1]", is kept whole as {"input": "[1]"}. A value that
// is neither string nor object gives {}.
Json codex_tool_arguments(Json const* value) {
  if (value != nullptr && value->is_string()) {
    auto const& text = value->get_ref<std::string const&>();
    auto parsed = parse_json(text, JsonReadOptions{.allow_duplicate_keys = true, .byte_array_members = {}});
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return Json{{"input", text}};
  }
  if (value != nullptr && value->is_object() && !value->empty()) return *value;
  return Json::object();
}

// An array is converted part by part, and items that do not fit are dropped as long as one does.
// If none fits, the whole value is written as compact JSON text instead: [] becomes the text "[]",
// so the output is not lost.
Json codex_tool_result_content(Json const* output) {
  if (output == nullptr) return Json::array();
  if (output->is_array()) {
    Json parts = convert_codex_content_parts(output);
    if (!parts.empty()) return parts;
  }
  // A string is taken as it is; passing it through the JSON writer below would add quotes and
  // escapes.
  if (output->is_string()) return Json::array({text_part(output->get<std::string>())});
  return Json::array({text_part(to_compact_json(*output))});
}

// Joins without a separator, so parts "Hel" and "lo" give "Hello", which is what an event with the
// full text must equal. Image parts have no text and add nothing.
std::string join_content_texts(Json const& parts) {
  std::string joined;
  if (!parts.is_array()) return joined;
  for (auto const& part : parts) {
    Json const* text = json_member(part, "text");
    if (text != nullptr && text->is_string()) joined += text->get_ref<std::string const&>();
  }
  return joined;
}

std::optional<Json> convert_codex_response_items(Json const& item, std::int64_t timestamp, std::string_view model,
                                                 ToolNamesByCallId& names) {
  auto const type = json_string_field(item, "type");
  if (!type) return std::nullopt;
  if (*type == "message") {
    // Parts are checked before the role: a message left with no convertible part yields nothing
    // for any role.
    Json parts = convert_codex_content_parts(json_member(item, "content"));
    if (parts.empty()) return std::nullopt;
    auto const role = json_string_field(item, "role");
    // A missing role compares unequal to both names, so it is dropped together with roles other
    // than assistant and user.
    if (role == "assistant") return codex_assistant_message(std::move(parts), timestamp, model, kCodexStopReasonStop);
    if (role == "user") return Json{{"content", std::move(parts)}, {"role", "user"}, {"timestamp", timestamp}};
    return std::nullopt;
  }
  if (*type == "reasoning") {
    Json parts = Json::array();
    // All the texts of one reasoning item go into a single assistant message, one thinking part
    // for each. Their separate texts are what the event view is compared with.
    for_each_reasoning_text(item, [&](std::string text) { parts.push_back(thinking_part(std::move(text))); });
    if (parts.empty()) return std::nullopt;
    return codex_assistant_message(std::move(parts), timestamp, model, kCodexStopReasonStop);
  }
  if (*type == "function_call" || *type == "custom_tool_call" || *type == "web_search_call" ||
      *type == "tool_search_call") {
    return convert_tool_call(item, *type, timestamp, model, names);
  }
  if (*type == "function_call_output" || *type == "custom_tool_call_output" || *type == "tool_search_output") {
    return convert_tool_result(item, *type, timestamp, names);
  }
  return std::nullopt;
}

SeenResponseItems collect_seen_response_items(std::vector<Json> const& records) {
  SeenResponseItems seen;
  // Stands in for a missing payload so the lookups below need no null case; such a record has the
  // type "" and adds nothing.
  static Json const kNull;
  for (auto const& record : records) {
    if (!string_member_is(record, "type", "response_item")) continue;
    Json const* found = json_member(record, "payload");
    Json const& payload = found != nullptr ? *found : kNull;
    std::string const type = json_string_field(payload, "type").value_or("");
    // The substring also matches "function_call_output" and "custom_tool_call_output", so a result
    // alone is enough to mark its id as seen.
    if (type.find("call") != std::string::npos) {
      if (auto id = call_or_item_id(payload)) seen.call_ids.insert(std::move(*id));
    }
    if (type == "message") {
      // Uses the same conversion as the import itself, so only text that the converter would
      // accept enters the sets.
      std::string text = join_content_texts(convert_codex_content_parts(json_member(payload, "content")));
      if (text.empty()) continue;
      auto const role = json_string_field(payload, "role");
      if (role == "user") seen.user_texts.insert(std::move(text));
      if (role == "assistant") seen.assistant_texts.insert(std::move(text));
    } else if (type == "reasoning") {
      // Each text is stored alone rather than joined, because an agent_reasoning event is compared
      // as one text.
      for_each_reasoning_text(payload, [&](std::string text) { seen.assistant_texts.insert(std::move(text)); });
    }
  }
  return seen;
}

// The given time applies to all the messages, so a made-up search call and its result share one
// time and are told apart by their order.
void wrap_message_entries(std::vector<CodexEntry>& entries, std::vector<Json> messages, std::int64_t timestamp) {
  for (auto& message : messages) {
    entries.push_back(CodexEntry{Json{{"message", std::move(message)}, {"type", "message"}}, timestamp});
  }
}

// For example "  fix\n the  bug " becomes "fix the bug".
std::optional<std::string> codex_title_candidate(std::string_view text) {
  std::string collapsed;
  for (auto const word : split_unicode_whitespace(text)) {
    if (word.empty()) continue;
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  if (collapsed.empty()) return std::nullopt;
  // Tested after collapsing, so leading white space or line breaks inside a prefix cannot hide it.
  // The comparison is case-sensitive.
  for (auto const prefix : kInjectedPrefixes) {
    if (collapsed.starts_with(prefix)) return std::nullopt;
  }
  // The cut counts scalar values rather than bytes, so a multibyte character is not split at the
  // limit.
  return std::string(truncate_scalars(collapsed, kMaxTitleScalars));
}

std::vector<std::string> collect_user_input_texts(Json const& content) {
  std::vector<std::string> texts;
  if (!content.is_array()) return texts;
  for (auto const& item : content) {
    if (!string_member_is(item, "type", "input_text") && !string_member_is(item, "type", "text")) continue;
    if (auto text = json_string_field(item, "text")) texts.push_back(std::move(*text));
  }
  return texts;
}

std::optional<std::string> resolve_codex_session_title(std::vector<Json> const& records,
                                                       std::optional<std::string_view> index_name) {
  if (index_name) {
    if (auto title = codex_title_candidate(*index_name)) return title;
  }
  // Walks backwards so the latest rename is tried first. One that is unusable does not end the
  // search; an earlier usable name can still win.
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (!string_member_is(*record, "type", "event_msg")) continue;
    Json const* payload = json_member(*record, "payload");
    if (payload == nullptr || !string_member_is(*payload, "type", "thread_name_updated")) continue;
    auto const name = json_string_field(*payload, "thread_name");
    if (!name) continue;
    if (auto title = codex_title_candidate(*name)) return title;
  }
  // Walks forwards for the first user message with a usable text. A message that begins with
  // injected text is passed over as a whole and the next one is tried.
  for (auto const& record : records) {
    if (!string_member_is(record, "type", "response_item")) continue;
    Json const* payload = json_member(record, "payload");
    if (payload == nullptr || !string_member_is(*payload, "type", "message") ||
        !string_member_is(*payload, "role", "user")) {
      continue;
    }
    Json const* content = json_member(*payload, "content");
    if (content == nullptr || !content->is_array()) continue;
    std::string joined;
    auto const texts = collect_user_input_texts(*content);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The line break keeps the last word of one part from running into the first of the next;
      // codex_title_candidate then collapses it to a space.
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    if (auto title = codex_title_candidate(joined)) return title;
  }
  return std::nullopt;
}

CodexEventResult convert_codex_event_messages(Json const& payload, std::int64_t timestamp, std::string_view model,
                                              SeenResponseItems const& seen, ToolNamesByCallId& names) {
  auto const type = json_string_field(payload, "type");
  if (!type) return std::monostate{};
  std::optional<Json> text_message;
  if (*type == "user_message") {
    // User events are compared with user texts only, so an assistant message with the same words
    // does not suppress them. Both agent event types share the assistant set.
    text_message = convert_event_text(payload, *type, timestamp, model, true, "message", seen.user_texts);
  } else if (*type == "agent_message") {
    text_message = convert_event_text(payload, *type, timestamp, model, false, "message", seen.assistant_texts);
  } else if (*type == "agent_reasoning") {
    text_message = convert_event_text(payload, *type, timestamp, model, false, "text", seen.assistant_texts);
  } else if (*type == "thread_rolled_back") {
    Json const* turns = json_member(payload, "num_turns");
    // A non-negative count may be stored as an unsigned or a signed integer, so both forms are
    // accepted. Negative, fractional and non-numeric counts fall through to no rollback.
    if (turns != nullptr && turns->is_number_unsigned()) return CodexRollback{turns->get<std::uint64_t>()};
    if (turns != nullptr && turns->is_number_integer() && turns->get<std::int64_t>() >= 0) {
      return CodexRollback{static_cast<std::uint64_t>(turns->get<std::int64_t>())};
    }
    return std::monostate{};
  } else if (*type == "thread_name_updated") {
    if (auto name = json_string_field(payload, "thread_name")) return CodexThreadName{std::move(*name)};
    return std::monostate{};
  } else {
    // Types not named above are treated as tool events, which yield nothing unless they have a
    // call id and a known type.
    if (auto messages = convert_codex_tool_event(payload, timestamp, model, seen, names)) return std::move(*messages);
    return std::monostate{};
  }
  if (!text_message) return std::monostate{};
  return std::vector<Json>{std::move(*text_message)};
}

// Covers calls known only from events. `names` is shared with the response items, so a result can
// take its name from a call found in either view.
std::optional<std::vector<Json>> convert_codex_tool_event(Json const& payload, std::int64_t timestamp,
                                                          std::string_view model, SeenResponseItems const& seen,
                                                          ToolNamesByCallId& names) {
  auto call_id = json_string_field(payload, "call_id");
  if (!call_id) call_id = json_string_field(payload, "callId");
  // An id the response items already carry ends the work here, before `names` is changed, so the
  // event cannot rename their call.
  if (!call_id || seen.call_ids.contains(*call_id)) return std::nullopt;
  auto const type = json_string_field(payload, "type").value_or("");

  if (type == "web_search_end") {
    auto const known = names.find(*call_id);
    bool const called = known != names.end();
    std::string const name = called ? known->second : std::string("web_search");
    // Without "results" the query stands in as the output. For query "cats" with neither results
    // nor action, the result text is "cats" and the made-up call has the arguments {"input":
    // "cats"}.
    Json const* output = json_member(payload, "results");
    if (output == nullptr) output = json_member(payload, "query");
    // The id and name are copied here because the made-up call below needs them again.
    Json result = tool_result_message(codex_tool_result_content(output), false, timestamp, *call_id, name);
    if (called) return std::vector<Json>{std::move(result)};
    // A search result without an earlier call gets one made up in front of it, with the same id.
    names[*call_id] = "web_search";
    Json const* arguments = json_member(payload, "action");
    if (arguments == nullptr) arguments = json_member(payload, "query");
    Json call = tool_call_message(*call_id, name, codex_tool_arguments(arguments), timestamp, model);
    // The call goes first so that the result follows the call it answers.
    return std::vector<Json>{std::move(call), std::move(result)};
  }
  if (type == "dynamic_tool_call_request") {
    auto name = json_string_field(payload, "tool");
    if (!name) return std::nullopt;
    // Must come before the moves below, which empty both strings. The response event for this id
    // then finds the tool name.
    names[*call_id] = *name;
    return std::vector<Json>{tool_call_message(std::move(*call_id), std::move(*name),
                                               codex_tool_arguments(json_member(payload, "arguments")), timestamp, model)};
  }
  if (type == "dynamic_tool_call_response") {
    auto error = json_string_field(payload, "error");
    std::string name;
    // The name from the request takes precedence over the response's own "tool"; "unknown" is used
    // when neither exists.
    if (auto const known = names.find(*call_id); known != names.end()) {
      name = known->second;
    } else {
      name = json_string_field(payload, "tool").value_or("unknown");
    }
    // An error text replaces the content items, which are then not read. An "error" that is
    // missing or no string leaves the content in place.
    Json content = error ? Json::array({text_part(*error)}) : codex_tool_result_content(json_member(payload, "content_items"));
    bool is_error = error.has_value();
    // With an error text the result is an error whatever "success" says. Otherwise only a boolean
    // false makes it one, and a missing "success" counts as success.
    if (!error) {
      Json const* success = json_member(payload, "success");
      if (success != nullptr && success->is_boolean()) is_error = !success->get<bool>();
    }
    return std::vector<Json>{tool_result_message(std::move(content), is_error, timestamp, std::move(*call_id), std::move(name))};
  }
  return std::nullopt;
}




namespace fs = std::filesystem;

namespace {

// Rollouts are read as the engine's JSON library reads them: a repeated key takes its last value.
constexpr JsonReadOptions kRolloutJsonOptions{.max_depth = 128, .allow_duplicate_keys = true, .byte_array_members = {}};
// Numbers below this are seconds, the rest milliseconds. Read as seconds the bound lies in the
// year 2286, read as milliseconds in April 1970, so present-day times in either unit fall on the
// right side.
constexpr std::int64_t kSecondsBelow = 10'000'000'000;
// Written for times whose year does not fit in four digits.
constexpr std::string_view kUnknownTime = "1970-01-01T00:00:00.000Z";

bool type_is(Json const& record, std::string_view type) {
  Json const* found = json_member(record, "type");
  return found != nullptr && found->is_string() && found->get_ref<std::string const&>() == type;
}

// The pointer refers into `records`, so it holds only while that vector is neither changed nor
// destroyed. If several session_meta records exist, the first one counts.
Json const* first_session_meta(std::vector<Json> const& records) {
  for (auto const& record : records) {
    if (type_is(record, "session_meta")) return &record;
  }
  return nullptr;
}

// A line that is not UTF-8 is refused by both parsers and passed over like any other line that is no object.
void take_line(JsonLineParser& parser, std::string_view line, std::vector<Json>& records) {
  // Lines are split at the line feed alone, so files with CRLF endings leave a carriage return
  // here. Without its removal, a blank CRLF line would be handed to the parser.
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return;
  auto parsed = parser.parse(line);
  // A broken line, such as one cut off while being written, costs only itself; the lines after it
  // are still read.
  if (parsed && parsed->is_object()) records.push_back(std::move(*parsed));
}

// Stops at the largest value, since adding one to it would be signed overflow, which is undefined.
std::int64_t saturating_next(std::int64_t clock) {
  return clock == std::numeric_limits<std::int64_t>::max() ? clock : clock + 1;
}

// Removes the last user turn and everything after it; false when there is none.
bool roll_back_one_turn(std::vector<CodexEntry>& entries) {
  // The decrement inside the test lets an unsigned index run from the last entry down to 0 and end
  // there; an empty list does not enter the loop.
  for (std::size_t i = entries.size(); i-- > 0;) {
    Json const* message = json_member(entries[i].entry, "message");
    // The role must be known to exist before the const index operator is used on it, because that
    // operator does not permit a missing key.
    if (message != nullptr && type_is(entries[i].entry, "message") && json_member(*message, "role") != nullptr &&
        (*message)["role"] == "user") {
      // For user, assistant, user, assistant the match is at index 2 and the first two entries
      // remain. Model changes and compactions recorded after that user message go too.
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
    // When no line feed is left, `end` is npos and the rest of the text is the line, so a last
    // line without a line feed is still read.
    take_line(parser, text.substr(0, end), records);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return records;
}

// The payload's "id" comes before "session_id", and the file name is used only when neither is
// text. Without a session_meta record or its payload there is no id at all, whatever the file is
// called.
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
  // The stem ends up in JSON text, so bytes that are not UTF-8 are refused here.
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  std::size_t const dash = stem.rfind('-');
  // Takes what follows the last dash: "rollout-a-b7" gives "b7". A stem without a dash is used
  // whole, and one ending in a dash gives an empty id, which convert_codex_records refuses.
  return dash == std::string::npos ? stem : stem.substr(dash + 1);
}

// Allows ASCII letters, digits and '-' only. The explicit ranges do not depend on the locale, and
// separators, dots and spaces are refused.
bool is_usable_codex_session_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCodexSessionIdBytes) return false;
  for (char const c : id) {
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// Accepts RFC 3339 text and integers. Other types, fractions included, and unreadable text give
// the fallback.
std::int64_t codex_timestamp_millis(Json const* value, std::int64_t fallback) {
  if (value == nullptr) return fallback;
  if (value->is_string()) {
    auto const time = parse_rfc3339(value->get_ref<std::string const&>(), Rfc3339Separator::TOrSpace);
    return time ? unix_millis(*time) : fallback;
  }
  std::int64_t number = 0;
  if (value->is_number_unsigned()) {
    auto const unsigned_value = value->get<std::uint64_t>();
    // A larger value would not fit the signed result, so it is refused before the cast.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
    number = static_cast<std::int64_t>(unsigned_value);
  } else if (value->is_number_integer()) {
    number = value->get<std::int64_t>();
  } else {
    return fallback;
  }
  // So 1700000000000 is returned unchanged, while 1700000000 is multiplied to the same value
  // below.
  if (number >= kSecondsBelow) return number;
  // Seconds; far negative ones have no millisecond value.
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(number, std::int64_t{1000}, &millis)) return fallback;
  return millis;
}

std::string format_rfc3339_millis(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  // Division rounds towards zero, but the fraction must be non-negative. For -1 the quotient is 0
  // and the rest -1, corrected to second -1 and 999 ms, which is 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  // Years 0 to 9999: 0000-01-01 is -62167219200 s, 10000-01-01 is 253402300800 s.
  if (seconds < -62'167'219'200 || seconds >= 253'402'300'800) return std::string(kUnknownTime);
  // The range check above keeps the year within the four digits of the format.
  auto const civil = civil_from_unix_seconds(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", civil.year, civil.month, civil.day, civil.hour,
                     civil.minute, civil.second, rest);
}

// Works in two passes: the loop gathers unnumbered entries while `model`, `names` and `clock`
// carry state from record to record, then the entries are numbered, chained and written. The lines
// are the session header, the entries, the import record and the session name. It fails only for a
// missing or refused id, a workspace that cannot be created, or a failed UUID.
Result<std::vector<std::string>> convert_codex_records(std::vector<Json> const& records,
                                                       CodexConversionInput const& input) {
  auto const codex_id = codex_rollout_session_id(records, input.source_path);
  // Both id checks come before the workspace is created, so a refused rollout leaves no folder
  // behind.
  if (!codex_id || codex_id->empty()) return fail(std::string("旧版会话缺少标识"));
  if (!is_usable_codex_session_id(*codex_id)) return fail(std::string("旧版会话标识无效"));

  Json const* meta = first_session_meta(records);
  Json const* payload = meta != nullptr ? json_member(*meta, "payload") : nullptr;
  Json const* recorded_cwd = payload != nullptr ? json_member(*payload, "cwd") : nullptr;
  std::string const source_cwd =
      recorded_cwd != nullptr && recorded_cwd->is_string() ? recorded_cwd->get<std::string>() : std::string();

  std::string cwd;
  std::error_code error;
  // The error_code overload reports a path that does not exist or cannot be read as false instead
  // of throwing, and the workspace is used then.
  if (!source_cwd.empty() && fs::is_directory(source_cwd, error)) {
    cwd = source_cwd;
  } else {
    // Clears what the directory test may have left, so the check below sees only the outcome of
    // the creation. A folder that already exists is no error.
    error.clear();
    fs::create_directories(input.workspace, error);
    if (error) return fail(fmt::format("无法创建旧会话任务工作区：{}", os_error_text(error.value())));
    cwd = path_text(input.workspace);
  }

  std::int64_t const start = payload != nullptr
                                 ? codex_timestamp_millis(json_member(*payload, "timestamp"), input.start_fallback_millis)
                                 : input.start_fallback_millis;
  // Supplies the time of records that have none and of the two closing entries. It does not go
  // backwards, even when a record's own time does.
  std::int64_t clock = start;
  // Taken over all records before the loop, so an event is recognised as a duplicate even when its
  // response item comes later.
  SeenResponseItems const seen = collect_seen_response_items(records);
  ToolNamesByCallId names;
  // Used for messages that come before the first turn_context with a textual model.
  std::string model = "codex";
  std::optional<std::string> title = resolve_codex_session_title(records, input.index_title);
  std::vector<CodexEntry> entries;

  for (auto const& record : records) {
    std::int64_t const time = codex_timestamp_millis(json_member(record, "timestamp"), clock);
    // Advances for each record, including those skipped below. From 1000, a record without a time
    // gets 1000 and moves the clock to 1001; one at 5000 then moves it to 5000; one at 3000 keeps
    // 3000 while the clock goes to 5001.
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
        // The title is still empty here only when no name or user text passed
        // codex_title_candidate. The first rename then fills it and later ones leave it alone.
        if (!title) title = std::move(name->name);
      } else if (auto* rollback = std::get_if<CodexRollback>(&result)) {
        // Ends as soon as no user turn is left, so a very large count does not keep the loop
        // running.
        for (std::uint64_t pass = 0; pass < rollback->turns && roll_back_one_turn(entries); ++pass) {
        }
      }
    } else if (type == "turn_context") {
      Json const* next = json_member(*body, "model");
      // turn_context may repeat the same model, so an entry is added only when it differs from the
      // current one.
      if (next != nullptr && next->is_string() && next->get_ref<std::string const&>() != model) {
        model = next->get<std::string>();
        // This entry carries the provider prefix, while the "model" member of the messages that
        // follow holds the bare name.
        entries.push_back(CodexEntry{Json{{"model", "openai-codex/" + model}, {"type", "model_change"}}, time});
      }
    } else if (type == "compacted") {
      Json const* message = json_member(*body, "message");
      if (message != nullptr && message->is_string()) {
        // The view points into the record, which outlives the entry's construction, where the text
        // is copied. A summary of white space alone adds no entry.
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

  // The imported session gets a new id; the Codex id is kept as "sourceId" in the import record.
  auto const session_id = uuid_v4();
  if (!session_id) return fail(session_id.error());
  std::vector<std::string> lines;
  // The three extra lines are the header, the import record and the session name.
  lines.reserve(entries.size() + 3);
  // The header stays outside the id chain: it bears the session id and has no parentId.
  lines.push_back(to_compact_json(Json{{"cwd", cwd},
                                       {"id", *session_id},
                                       {"timestamp", format_rfc3339_millis(start)},
                                       {"title", *title},
                                       {"titleSource", "auto"},
                                       {"type", "session"},
                                       {"version", 3}}));
  // Null for the first entry, which therefore starts the chain.
  Json parent = nullptr;
  std::uint64_t number = 0;
  // The order of calls is the order of the chain: the first entry gets "codex-1" with a null
  // parentId, the second "codex-2" with the parentId "codex-1". Each stamped entry must also be
  // written in that order, or a line would name a parent that comes later.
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
    // A compaction names itself as the first entry kept. This has to follow stamp, which gives it
    // the id.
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
  // By now the clock is at or beyond the time of every entry, so the closing records do not
  // predate the conversation.
  stamp(import, clock);
  lines.push_back(to_compact_json(import));
  // Repeats the header's title as the last entry of the chain.
  Json name{{"name", *title}, {"type", "session_info"}};
  stamp(name, clock);
  lines.push_back(to_compact_json(name));
  return lines;
}


}  // namespace orv::legacy_codex
