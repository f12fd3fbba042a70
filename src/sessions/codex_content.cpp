#include "sessions/codex_content.h"

#include <array>

#include "support/text.h"

namespace orv {

namespace {

constexpr std::string_view kCodexApi = "openai-codex-responses";
constexpr std::string_view kCodexProvider = "openai-codex";
constexpr std::size_t kMaxTitleScalars = 80;
// Texts the engine puts in front of a conversation; a title never begins with one of them.
constexpr std::array<std::string_view, 8> kInjectedPrefixes = {
    "# AGENTS.md instructions", "<environment_context>", "<INSTRUCTIONS>", "<permissions instructions>",
    "<collaboration_mode>", "The following is the Codex agent history", "You are ChatGPT", "You are Codex"};
constexpr std::array<std::string_view, 4> kImageDetails = {"low", "high", "auto", "original"};

bool string_member_is(Json const& value, std::string_view key, std::string_view expected) {
  Json const* found = json_member(value, key);
  return found != nullptr && found->is_string() && found->get_ref<std::string const&>() == expected;
}

// "call_id" when it is text, else "id" when it is text.
std::optional<std::string> call_or_item_id(Json const& item) {
  if (auto id = json_string_field(item, "call_id")) return id;
  return json_string_field(item, "id");
}

Json text_part(std::string text) { return Json{{"text", std::move(text)}, {"type", "text"}}; }
Json thinking_part(std::string text) { return Json{{"thinking", std::move(text)}, {"type", "thinking"}}; }

Json tool_result_message(Json content, bool is_error, std::int64_t timestamp, std::string call_id, std::string name) {
  return Json{{"content", std::move(content)}, {"isError", is_error},         {"role", "toolResult"},
              {"timestamp", timestamp},        {"toolCallId", std::move(call_id)}, {"toolName", std::move(name)}};
}

Json tool_call_message(std::string call_id, std::string name, Json arguments, std::int64_t timestamp,
                       std::string_view model) {
  Json part{{"arguments", std::move(arguments)}, {"id", std::move(call_id)}, {"name", std::move(name)},
            {"type", "toolCall"}};
  return codex_assistant_message(Json::array({std::move(part)}), timestamp, model, kCodexStopReasonToolUse);
}

// The "text" of every element of the arrays "summary" and then "content".
template <typename Visit>
void for_each_reasoning_text(Json const& item, Visit visit) {
  for (char const* key : {"summary", "content"}) {
    Json const* list = json_member(item, key);
    if (list == nullptr || !list->is_array()) continue;
    for (auto const& element : *list) {
      if (auto text = json_string_field(element, "text")) visit(std::move(*text));
    }
  }
}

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
  names[*call_id] = *name;
  char const* const arguments_key = type == "custom_tool_call"  ? "input"
                                    : type == "web_search_call" ? "action"
                                                                : "arguments";
  Json part{{"arguments", codex_tool_arguments(json_member(item, arguments_key))},
            {"id", std::move(*call_id)},
            {"name", *name},
            {"type", "toolCall"}};
  if (type == "custom_tool_call") part["customWireName"] = *name;
  return codex_assistant_message(Json::array({std::move(part)}), timestamp, model, kCodexStopReasonToolUse);
}

std::optional<Json> convert_tool_result(Json const& item, std::string_view type, std::int64_t timestamp,
                                        ToolNamesByCallId const& names) {
  auto call_id = json_string_field(item, "call_id");
  if (!call_id) return std::nullopt;
  bool const search = type == "tool_search_output";
  std::string name;
  if (auto const found = names.find(*call_id); found != names.end()) {
    name = found->second;
  } else {
    name = search ? "tool_search" : "unknown";
  }
  Json content = codex_tool_result_content(json_member(item, search ? "tools" : "output"));
  bool const is_error = search && string_member_is(item, "status", "failed");
  return tool_result_message(std::move(content), is_error, timestamp, std::move(*call_id), std::move(name));
}

std::optional<Json> convert_event_text(Json const& payload, std::string_view type, std::int64_t timestamp,
                                       std::string_view model, bool user, char const* field,
                                       std::unordered_set<std::string> const& seen) {
  auto text = json_string_field(payload, field);
  if (!text || text->empty() || seen.contains(*text)) return std::nullopt;
  // Event user messages keep their text as a plain string content, as the engine showed it.
  if (user) return Json{{"content", std::move(*text)}, {"role", "user"}, {"timestamp", timestamp}};
  Json part = type == "agent_reasoning" ? thinking_part(std::move(*text)) : text_part(std::move(*text));
  return codex_assistant_message(Json::array({std::move(part)}), timestamp, model, kCodexStopReasonStop);
}

}  // namespace

std::optional<std::string> json_string_field(Json const& value, std::string_view key) {
  Json const* found = json_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json codex_assistant_message(Json parts, std::int64_t timestamp, std::string_view model, std::string_view stop_reason) {
  Json cost{{"cacheRead", 0}, {"cacheWrite", 0}, {"input", 0}, {"output", 0}, {"total", 0}};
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
  std::size_t const marker = rest.find(kBase64Marker);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view const media_type = rest.substr(0, marker);
  std::string_view const data = rest.substr(marker + kBase64Marker.size());
  if (media_type.empty() || data.empty()) return std::nullopt;
  Json part{{"data", data}, {"mimeType", media_type}, {"type", "image"}};
  if (auto const detail = json_string_field(item, "detail")) {
    for (auto const allowed : kImageDetails) {
      if (*detail == allowed) part["detail"] = *detail;
    }
  }
  return part;
}

Json convert_codex_content_parts(Json const* content) {
  Json parts = Json::array();
  if (content == nullptr || !content->is_array()) return parts;
  for (auto const& item : *content) {
    if (auto part = convert_codex_image_part(item)) parts.push_back(std::move(*part));
  }
  return parts;
}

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

Json codex_tool_result_content(Json const* output) {
  if (output == nullptr) return Json::array();
  if (output->is_array()) {
    Json parts = convert_codex_content_parts(output);
    if (!parts.empty()) return parts;
  }
  if (output->is_string()) return Json::array({text_part(output->get<std::string>())});
  return Json::array({text_part(to_compact_json(*output))});
}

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
    Json parts = convert_codex_content_parts(json_member(item, "content"));
    if (parts.empty()) return std::nullopt;
    auto const role = json_string_field(item, "role");
    if (role == "assistant") return codex_assistant_message(std::move(parts), timestamp, model, kCodexStopReasonStop);
    if (role == "user") return Json{{"content", std::move(parts)}, {"role", "user"}, {"timestamp", timestamp}};
    return std::nullopt;
  }
  if (*type == "reasoning") {
    Json parts = Json::array();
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
  static Json const kNull;
  for (auto const& record : records) {
    if (!string_member_is(record, "type", "response_item")) continue;
    Json const* found = json_member(record, "payload");
    Json const& payload = found != nullptr ? *found : kNull;
    std::string const type = json_string_field(payload, "type").value_or("");
    if (type.find("call") != std::string::npos) {
      if (auto id = call_or_item_id(payload)) seen.call_ids.insert(std::move(*id));
    }
    if (type == "message") {
      std::string text = join_content_texts(convert_codex_content_parts(json_member(payload, "content")));
      if (text.empty()) continue;
      auto const role = json_string_field(payload, "role");
      if (role == "user") seen.user_texts.insert(std::move(text));
      if (role == "assistant") seen.assistant_texts.insert(std::move(text));
    } else if (type == "reasoning") {
      for_each_reasoning_text(payload, [&](std::string text) { seen.assistant_texts.insert(std::move(text)); });
    }
  }
  return seen;
}

void wrap_message_entries(std::vector<CodexEntry>& entries, std::vector<Json> messages, std::int64_t timestamp) {
  for (auto& message : messages) {
    entries.push_back(CodexEntry{Json{{"message", std::move(message)}, {"type", "message"}}, timestamp});
  }
}

std::optional<std::string> codex_title_candidate(std::string_view text) {
  std::string collapsed;
  for (auto const word : split_unicode_whitespace(text)) {
    if (word.empty()) continue;
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  if (collapsed.empty()) return std::nullopt;
  for (auto const prefix : kInjectedPrefixes) {
    if (collapsed.starts_with(prefix)) return std::nullopt;
  }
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
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (!string_member_is(*record, "type", "event_msg")) continue;
    Json const* payload = json_member(*record, "payload");
    if (payload == nullptr || !string_member_is(*payload, "type", "thread_name_updated")) continue;
    auto const name = json_string_field(*payload, "thread_name");
    if (!name) continue;
    if (auto title = codex_title_candidate(*name)) return title;
  }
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
    text_message = convert_event_text(payload, *type, timestamp, model, true, "message", seen.user_texts);
  } else if (*type == "agent_message") {
    text_message = convert_event_text(payload, *type, timestamp, model, false, "message", seen.assistant_texts);
  } else if (*type == "agent_reasoning") {
    text_message = convert_event_text(payload, *type, timestamp, model, false, "text", seen.assistant_texts);
  } else if (*type == "thread_rolled_back") {
    Json const* turns = json_member(payload, "num_turns");
    if (turns != nullptr && turns->is_number_unsigned()) return CodexRollback{turns->get<std::uint64_t>()};
    if (turns != nullptr && turns->is_number_integer() && turns->get<std::int64_t>() >= 0) {
      return CodexRollback{static_cast<std::uint64_t>(turns->get<std::int64_t>())};
    }
    return std::monostate{};
  } else if (*type == "thread_name_updated") {
    if (auto name = json_string_field(payload, "thread_name")) return CodexThreadName{std::move(*name)};
    return std::monostate{};
  } else {
    if (auto messages = convert_codex_tool_event(payload, timestamp, model, seen, names)) return std::move(*messages);
    return std::monostate{};
  }
  if (!text_message) return std::monostate{};
  return std::vector<Json>{std::move(*text_message)};
}

std::optional<std::vector<Json>> convert_codex_tool_event(Json const& payload, std::int64_t timestamp,
                                                          std::string_view model, SeenResponseItems const& seen,
                                                          ToolNamesByCallId& names) {
  auto call_id = json_string_field(payload, "call_id");
  if (!call_id) call_id = json_string_field(payload, "callId");
  if (!call_id || seen.call_ids.contains(*call_id)) return std::nullopt;
  auto const type = json_string_field(payload, "type").value_or("");

  if (type == "web_search_end") {
    auto const known = names.find(*call_id);
    bool const called = known != names.end();
    std::string const name = called ? known->second : std::string("web_search");
    Json const* output = json_member(payload, "results");
    if (output == nullptr) output = json_member(payload, "query");
    Json result = tool_result_message(codex_tool_result_content(output), false, timestamp, *call_id, name);
    if (called) return std::vector<Json>{std::move(result)};
    // A search result without an earlier call gets one made up in front of it, with the same id.
    names[*call_id] = "web_search";
    Json const* arguments = json_member(payload, "action");
    if (arguments == nullptr) arguments = json_member(payload, "query");
    Json call = tool_call_message(*call_id, name, codex_tool_arguments(arguments), timestamp, model);
    return std::vector<Json>{std::move(call), std::move(result)};
  }
  if (type == "dynamic_tool_call_request") {
    auto name = json_string_field(payload, "tool");
    if (!name) return std::nullopt;
    names[*call_id] = *name;
    return std::vector<Json>{tool_call_message(std::move(*call_id), std::move(*name),
                                               codex_tool_arguments(json_member(payload, "arguments")), timestamp, model)};
  }
  if (type == "dynamic_tool_call_response") {
    auto error = json_string_field(payload, "error");
    std::string name;
    if (auto const known = names.find(*call_id); known != names.end()) {
      name = known->second;
    } else {
      name = json_string_field(payload, "tool").value_or("unknown");
    }
    Json content = error ? Json::array({text_part(*error)}) : codex_tool_result_content(json_member(payload, "content_items"));
    bool is_error = error.has_value();
    if (!error) {
      Json const* success = json_member(payload, "success");
      if (success != nullptr && success->is_boolean()) is_error = !success->get<bool>();
    }
    return std::vector<Json>{tool_result_message(std::move(content), is_error, timestamp, std::move(*call_id), std::move(name))};
  }
  return std::nullopt;
}

}  // namespace orv
