/*
 * Converts the JSON records of a coding session into chat messages, written directly as compact
 * JSON into the one text buffer of a message list. The same content can arrive both as a response
 * item and as an event, so collect_seen_response_items has to run over the records first;
 * convert_codex_event_messages then leaves out the events whose text or call id it gathered. Calls
 * store their tool name under the call id and results look it up there, so records have to be
 * converted in file order. Titles take a separate path: CodexTitleFacts gathers candidates record
 * by record, and resolve picks one.
 */
#include "sessions/codex_content.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "support/json.h"
#include "support/text.h"

namespace orv {

namespace {

// Counted in Unicode scalars, not bytes, and applied after whitespace is collapsed, so a cut never
// splits a UTF-8 sequence.
constexpr std::size_t kMaxTitleScalars = 80;
// Texts the engine puts in front of a conversation; a title never begins with one of them.
constexpr std::array<std::string_view, 8> kInjectedPrefixes = {
    "# AGENTS.md instructions", "<environment_context>", "<INSTRUCTIONS>", "<permissions instructions>",
    "<collaboration_mode>", "The following is the Codex agent history", "You are ChatGPT", "You are Codex"};
constexpr std::array<std::string_view, 4> kImageDetails = {"low", "high", "auto", "original"};
// Rollouts are read as the engine's JSON library reads them: a repeated key takes its last value.
constexpr JsonReadOptions kArgumentsJsonOptions{.max_depth = 128, .allow_duplicate_keys = true, .byte_array_members = {}};

// The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
// 24 are enough and the error code of to_chars needs no check.
template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// An absent member and one that is not a string both answer false, just like a different text.
bool text_member_is(CodexValue value, std::string_view key, std::string_view expected) {
  auto const found = codex_text_field(value, key);
  return found && *found == expected;
}

// "call_id" when it is text, else "id" when it is text.
std::optional<std::string_view> call_or_item_id(CodexValue item) {
  if (auto id = codex_text_field(item, "call_id")) return id;
  return codex_text_field(item, "id");
}

// Handwritten objects here list their keys in alphabetical order, the same order
// append_sorted_json produces. A new key has to go in at its sorted place to keep the output
// uniform.
void append_text_part(std::string& out, std::string_view text) {
  out += R"({"text":)";
  append_json_text(out, text);
  out += R"(,"type":"text"})";
}

void append_thinking_part(std::string& out, std::string_view text) {
  out += R"({"thinking":)";
  append_json_text(out, text);
  out += R"(,"type":"thinking"})";
}

// An assistant message: open_assistant, its parts, close_assistant.
void open_assistant(std::string& out) { out += R"({"api":"openai-codex-responses","content":[)"; }

// Closes the content array that open_assistant left open, so the parts between the two calls must
// already be separated by commas. The usage numbers are fixed zeros, not measurements.
void close_assistant(std::string& out, std::int64_t timestamp, std::string_view model, std::string_view stop_reason) {
  out += R"(],"model":)";
  append_json_text(out, model);
  out += R"(,"provider":"openai-codex","role":"assistant","stopReason":)";
  append_json_text(out, stop_reason);
  out += R"(,"timestamp":)";
  append_integer(out, timestamp);
  out += R"(,"usage":{"cacheRead":0,"cacheWrite":0,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,)"
         R"("total":0},"input":0,"output":0,"totalTokens":0}})";
}

// Messages are written into the list's text; begin() marks where one starts, keep() makes it a message and
// drop() takes back what was written since.
class MessageWriter {
 public:
  // begin_ is an offset and not a pointer, because appending may reallocate the text.
  explicit MessageWriter(CodexMessageList& list) : list_(list), begin_(list.text.size()) {}
  std::string& out() { return list_.text; }
  // With 100 bytes in the list before and 250 after, the message covers bytes 100 to 250 and the
  // next one starts at 250. Moving begin_ lets one writer produce two messages, as a search result
  // without a call needs.
  void keep(bool user) {
    list_.messages.push_back(CodexMessageList::Message{begin_, list_.text.size(), user});
    begin_ = list_.text.size();
  }
  // Messages already kept are untouched, since begin_ lies at the end of the last one.
  void drop() { list_.text.resize(begin_); }

 private:
  CodexMessageList& list_;
  std::size_t begin_;
};

// Writes one text or image part and answers true, or answers false with nothing written when the
// item has another type or lacks what its part needs. An image must be carried inline as a base64
// data URL; an ordinary web address is declined.
bool append_content_part(std::string& out, CodexValue item) {
  auto const type = codex_text_field(item, "type");
  if (!type) return false;
  if (*type == "text" || *type == "input_text" || *type == "output_text") {
    auto const text = codex_text_field(item, "text");
    if (!text) return false;
    append_text_part(out, *text);
    return true;
  }
  if (*type != "input_image") return false;
  auto const url = codex_text_field(item, "image_url");
  constexpr std::string_view kDataPrefix = "data:";
  if (!url || !url->starts_with(kDataPrefix)) return false;
  // For "data:image/png;base64,iVBO" the rest is "image/png;base64,iVBO" and the marker is found
  // at 9, which gives the media type "image/png" and the data "iVBO".
  std::string_view const rest = url->substr(kDataPrefix.size());
  constexpr std::string_view kBase64Marker = ";base64,";
  std::size_t const marker = rest.find(kBase64Marker);
  if (marker == std::string_view::npos) return false;
  std::string_view const media_type = rest.substr(0, marker);
  std::string_view const data = rest.substr(marker + kBase64Marker.size());
  if (media_type.empty() || data.empty()) return false;
  out += R"({"data":)";
  append_json_text(out, data);
  // An unknown detail value is left out, but the image itself is kept.
  if (auto const detail = codex_text_field(item, "detail");
      detail && std::find(kImageDetails.begin(), kImageDetails.end(), *detail) != kImageDetails.end()) {
    out += R"(,"detail":)";
    append_json_text(out, *detail);
  }
  out += R"(,"mimeType":)";
  append_json_text(out, media_type);
  out += R"(,"type":"image"})";
  return true;
}

// The parts of a content array, comma-separated; how many. `content` nothing: absent.
std::size_t append_content_parts(std::string& out, std::optional<CodexValue> content) {
  if (!content || !content->is_array()) return 0;
  std::size_t count = 0;
  for (CodexValue item : simdjson::dom::array(*content)) {
    std::size_t const before = out.size();
    // The comma is written before it is known whether the item yields a part, and the resize below
    // takes it back if not. A text, an unknown item and another text thus give two parts with a
    // single comma.
    if (count > 0) out += ',';
    if (append_content_part(out, item)) {
      ++count;
    } else {
      out.resize(before);
    }
  }
  return count;
}

// The text of the text parts of a content array, joined with nothing between (images add nothing).
std::string joined_content_texts(std::optional<CodexValue> content) {
  std::string joined;
  if (!content || !content->is_array()) return joined;
  for (CodexValue item : simdjson::dom::array(*content)) {
    auto const type = codex_text_field(item, "type");
    // These are the text types that append_content_part accepts. Keep the two lists in step, or
    // the texts gathered as seen will differ from the messages converted.
    if (!type || (*type != "text" && *type != "input_text" && *type != "output_text")) continue;
    if (auto const text = codex_text_field(item, "text")) joined += *text;
  }
  return joined;
}

// Arguments text that simdjson reads as an object, written sorted: true. Where simdjson refuses a text (or
// would read it otherwise than the program's reader: an integer "-0", which that reader takes as a double),
// false, and the program's reader decides. Its depth limit is one level below that reader's, so that it never
// takes a text the reader refuses.
bool append_parsed_object(std::string& out, std::string_view text) {
  constexpr std::size_t kKeptParserBytes = 1024 * 1024;  // a parser for longer texts is not kept
  // The limit of 128 becomes 127 here, so a text nested 128 deep is left to parse_json.
  constexpr std::size_t kDepth = kArgumentsJsonOptions.max_depth - 1;
  // This also catches harmless texts such as "-0.5" or a string containing "a-0"; they merely take
  // the slower route through parse_json.
  if (text.find("-0") != std::string_view::npos) return false;
  // The last argument of parse lets simdjson copy the text into a padded buffer, which it needs
  // because it reads past the end of its input. The parsed value lives in the parser, so it has to
  // be written out before that parser is used again.
  auto parse_with = [&](simdjson::dom::parser& parser) {
    CodexValue parsed;
    if (parser.max_depth() != kDepth ||
        parser.parse(text.data(), text.size(), true).get(parsed) != simdjson::SUCCESS || !parsed.is_object()) {
      return false;
    }
    // Nothing is appended before all checks have passed, so after a false the caller can write its
    // fallback into the same buffer.
    append_sorted_json(out, parsed);
    return true;
  };
  if (text.size() > kKeptParserBytes) {
    simdjson::dom::parser large;
    return large.allocate(text.size(), kDepth) == simdjson::SUCCESS && parse_with(large);
  }
  // A parser holds the state of its latest document and cannot be shared between threads, so each
  // thread keeps its own and reuses its memory.
  thread_local simdjson::dom::parser kept = [] {
    simdjson::dom::parser parser;
    // A failed allocation leaves the parser at another depth, and parse_with then declines every text.
    if (parser.allocate(kKeptParserBytes, kDepth) != simdjson::SUCCESS) return simdjson::dom::parser();
    return parser;
  }();
  return parse_with(kept);
}

// A string is parsed as JSON: an object is the arguments, anything else goes under "input". An object with
// at least one key is copied; anything else is the empty object.
void append_tool_arguments(std::string& out, std::optional<CodexValue> value) {
  if (value && value->is_string()) {
    std::string_view const text(*value);
    if (append_parsed_object(out, text)) return;
    auto const parsed = parse_json(text, kArgumentsJsonOptions);
    if (parsed && parsed->is_object()) {
      append_compact_json(out, *parsed);
      return;
    }
    // The text goes in as it was received, not as a parsed value: ls becomes {"input":"ls"} and
    // [1] becomes {"input":"[1]"}.
    out += R"({"input":)";
    append_json_text(out, text);
    out += '}';
    return;
  }
  if (value && value->is_object() && simdjson::dom::object(*value).begin() != simdjson::dom::object(*value).end()) {
    append_sorted_json(out, *value);
    return;
  }
  out += "{}";
}

// A custom call carries its name a second time under "customWireName", which also tells it apart
// from an ordinary call.
void append_tool_call_part(std::string& out, std::string_view call_id, std::string_view name,
                           std::optional<CodexValue> arguments, bool custom) {
  out += R"({"arguments":)";
  append_tool_arguments(out, arguments);
  if (custom) {
    out += R"(,"customWireName":)";
    append_json_text(out, name);
  }
  out += R"(,"id":)";
  append_json_text(out, call_id);
  out += R"(,"name":)";
  append_json_text(out, name);
  out += R"(,"type":"toolCall"})";
}

// Each call becomes an assistant message of its own, whose stop reason says that a tool is to be
// used; calls are not gathered into one message.
void write_tool_call_message(MessageWriter& writer, std::string_view call_id, std::string_view name,
                             std::optional<CodexValue> arguments, bool custom, std::int64_t timestamp,
                             std::string_view model) {
  std::string& out = writer.out();
  open_assistant(out);
  append_tool_call_part(out, call_id, name, arguments, custom);
  close_assistant(out, timestamp, model, kCodexStopReasonToolUse);
  writer.keep(false);
}

// A tool result message around content that `content` writes.
template <typename Content>
void write_tool_result_message(MessageWriter& writer, Content content, bool is_error, std::int64_t timestamp,
                               std::string_view call_id, std::string_view name) {
  std::string& out = writer.out();
  out += R"({"content":)";
  // The callback stands right after a key, so it must write exactly one complete JSON value.
  content(out);
  out += is_error ? R"(,"isError":true)" : R"(,"isError":false)";
  out += R"(,"role":"toolResult","timestamp":)";
  append_integer(out, timestamp);
  out += R"(,"toolCallId":)";
  append_json_text(out, call_id);
  out += R"(,"toolName":)";
  append_json_text(out, name);
  out += '}';
  writer.keep(false);
}

// An item without a call id or a name is skipped. Both are checked before anything is written, so
// no drop is needed.
void convert_tool_call(MessageWriter& writer, CodexValue item, std::string_view type, std::int64_t timestamp,
                       std::string_view model, ToolNamesByCallId& names) {
  auto const call_id = call_or_item_id(item);
  if (!call_id) return;
  std::optional<std::string_view> name;
  if (type == "web_search_call") {
    name = "web_search";
  } else if (type == "tool_search_call") {
    name = "tool_search";
  } else {
    name = codex_text_field(item, "name");
  }
  if (!name) return;
  // Later results carry the id but need not carry the name, so it is stored here; a repeated id
  // takes the newer name.
  names.insert_or_assign(std::string(*call_id), std::string(*name));
  std::string_view const arguments_key = type == "custom_tool_call"  ? "input"
                                         : type == "web_search_call" ? "action"
                                                                     : "arguments";
  write_tool_call_message(writer, *call_id, *name, codex_member(item, arguments_key), type == "custom_tool_call",
                          timestamp, model);
}

// Unlike a call, a result has to carry "call_id": its own "id" is not taken instead. The call need
// not be known, since a default name stands in.
void convert_tool_result(MessageWriter& writer, CodexValue item, std::string_view type, std::int64_t timestamp,
                         ToolNamesByCallId const& names) {
  auto const call_id = codex_text_field(item, "call_id");
  if (!call_id) return;
  bool const search = type == "tool_search_output";
  std::string_view name = search ? "tool_search" : "unknown";
  // The name of the recorded call wins over the default. The view points into the map, which is
  // not changed before the message is written.
  if (auto const found = names.find(std::string(*call_id)); found != names.end()) name = found->second;
  auto const output = codex_member(item, search ? "tools" : "output");
  // Just the search output is checked for failure here; other results are written with isError
  // false, whatever their output says.
  bool const is_error = search && text_member_is(item, "status", "failed");
  write_tool_result_message(writer, [&](std::string& out) { codex_tool_result_content(out, output); }, is_error,
                            timestamp, *call_id, name);
}

// Skips a text that is empty or was already seen in a response item. The comparison covers the
// whole text exactly, so a single extra space makes it a new message.
void convert_event_text(MessageWriter& writer, CodexValue payload, std::string_view type, std::int64_t timestamp,
                        std::string_view model, bool user, std::string_view field,
                        std::unordered_set<std::string> const& seen) {
  auto const text = codex_text_field(payload, field);
  if (!text || text->empty() || seen.contains(std::string(*text))) return;
  std::string& out = writer.out();
  if (user) {
    // Event user messages keep their text as a plain string content, as the engine showed it.
    out += R"({"content":)";
    append_json_text(out, *text);
    out += R"(,"role":"user","timestamp":)";
    append_integer(out, timestamp);
    out += '}';
    writer.keep(true);
    return;
  }
  open_assistant(out);
  if (type == "agent_reasoning") {
    append_thinking_part(out, *text);
  } else {
    append_text_part(out, *text);
  }
  close_assistant(out, timestamp, model, kCodexStopReasonStop);
  writer.keep(false);
}

// Handles tool events whose call id, in either spelling, was not seen among the response items. An
// event of a type not named below writes nothing.
void convert_tool_event(MessageWriter& writer, CodexValue payload, std::int64_t timestamp, std::string_view model,
                        SeenResponseItems const& seen, ToolNamesByCallId& names) {
  auto call_id = codex_text_field(payload, "call_id");
  if (!call_id) call_id = codex_text_field(payload, "callId");
  if (!call_id || seen.call_ids.contains(std::string(*call_id))) return;
  std::string_view const type = codex_text_field(payload, "type").value_or("");

  if (type == "web_search_end") {
    auto const known = names.find(std::string(*call_id));
    bool const called = known != names.end();
    std::string const name = called ? known->second : std::string("web_search");
    // The results are preferred and the query is the substitute. The substitute applies when the
    // member is absent; a "results" that is null counts as present.
    auto output = codex_member(payload, "results");
    if (!output) output = codex_member(payload, "query");
    if (!called) {
      // A search result without an earlier call gets one made up in front of it, with the same id.
      names.insert_or_assign(std::string(*call_id), "web_search");
      auto arguments = codex_member(payload, "action");
      if (!arguments) arguments = codex_member(payload, "query");
      write_tool_call_message(writer, *call_id, name, arguments, false, timestamp, model);
    }
    write_tool_result_message(writer, [&](std::string& out) { codex_tool_result_content(out, output); }, false,
                              timestamp, *call_id, name);
    return;
  }
  if (type == "dynamic_tool_call_request") {
    auto const name = codex_text_field(payload, "tool");
    if (!name) return;
    // Recorded for the dynamic_tool_call_response with the same id, which takes its name from here
    // first.
    names.insert_or_assign(std::string(*call_id), std::string(*name));
    write_tool_call_message(writer, *call_id, *name, codex_member(payload, "arguments"), false, timestamp, model);
    return;
  }
  if (type == "dynamic_tool_call_response") {
    auto const error = codex_text_field(payload, "error");
    std::string name;
    if (auto const known = names.find(std::string(*call_id)); known != names.end()) {
      name = known->second;
    } else {
      // Without a known call the response's own "tool" is used, then "unknown". No call is made up
      // in front of it, unlike for a web search.
      name = codex_text_field(payload, "tool").value_or("unknown");
    }
    // A textual error settles the matter and becomes the whole content. Otherwise a "success" of
    // false marks an error, and an absent or non-boolean one does not.
    bool is_error = error.has_value();
    if (!error) {
      auto const success = codex_member(payload, "success");
      if (success && success->is_bool()) is_error = !bool(*success);
    }
    write_tool_result_message(
        writer,
        [&](std::string& out) {
          if (error) {
            out += '[';
            append_text_part(out, *error);
            out += ']';
          } else {
            codex_tool_result_content(out, codex_member(payload, "content_items"));
          }
        },
        is_error, timestamp, *call_id, name);
  }
}

// The "text" of every element of the arrays "summary" and then "content".
template <typename Visit>
void for_each_reasoning_text(CodexValue item, Visit visit) {
  // The order of the two keys is the order of the thinking parts in the message. Elements without
  // a text are passed over, while an empty text is still visited.
  for (std::string_view const key : {std::string_view("summary"), std::string_view("content")}) {
    auto const list = codex_member(item, key);
    if (!list || !list->is_array()) continue;
    for (CodexValue element : simdjson::dom::array(*list)) {
      if (auto const text = codex_text_field(element, "text")) visit(*text);
    }
  }
}

}  // namespace

// Goes through all fields instead of stopping at the first match, so that a repeated key yields
// its last value: {"a":1,"a":2} gives 2. A value that is not an object has no members, but a
// member that is null counts as found.
std::optional<CodexValue> codex_member(CodexValue value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  std::optional<CodexValue> found;
  for (auto field : simdjson::dom::object(value)) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// The view points into the parsed document and is valid as long as the parser keeps that document.
// Numbers, null and other values that are not strings answer nothing and are not converted.
std::optional<std::string_view> codex_text_field(CodexValue value, std::string_view key) {
  auto const found = codex_member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string_view(*found);
}

// Writes a value compactly with the keys of each object in byte order, so capitals come before
// small letters. It calls itself for nested values, and its depth is therefore bounded by the
// depth the parser accepted.
void append_sorted_json(std::string& out, CodexValue value) {
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT: {
      struct Field {
        std::string_view key;
        CodexValue value;
      };
      std::vector<Field> fields;
      for (auto field : simdjson::dom::object(value)) fields.push_back(Field{field.key, field.value});
      if (fields.empty()) {
        out += "{}";
        return;
      }
      // In key order; of a repeated key the last one, as a document of the record holds it.
      std::stable_sort(fields.begin(), fields.end(), [](Field const& a, Field const& b) { return a.key < b.key; });
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3. The stable sort keeps b:1 ahead of b:3, so
        // b:1 is skipped here and {"a":2,"b":3} is written.
        if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
        if (!first) out += ',';
        first = false;
        append_json_text(out, fields[i].key);
        out += ':';
        append_sorted_json(out, fields[i].value);
      }
      out += '}';
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (CodexValue element : simdjson::dom::array(value)) {
        if (!first) out += ',';
        first = false;
        append_sorted_json(out, element);
      }
      out += ']';
      return;
    }
    case simdjson::dom::element_type::STRING:
      append_json_text(out, std::string_view(value));
      return;
    case simdjson::dom::element_type::INT64:
      append_integer(out, std::int64_t(value));
      return;
    // simdjson uses this type for integers above 9223372036854775807; a cast to a signed integer
    // would turn them negative.
    case simdjson::dom::element_type::UINT64:
      append_integer(out, std::uint64_t(value));
      return;
    case simdjson::dom::element_type::DOUBLE:
      append_json_double(out, double(value));
      return;
    case simdjson::dom::element_type::BOOL:
      out += bool(value) ? "true" : "false";
      return;
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  out += "null";
}

// Writes the content array of a tool result. An absent output gives an empty array, a string gives
// one text part, and an array gives its usable parts. Any other value, including an array without
// a usable part, is shown as its own JSON in one text part, so {"b":1,"a":2} becomes the text
// {"a":2,"b":1}.
void codex_tool_result_content(std::string& out, std::optional<CodexValue> output) {
  if (!output) {
    out += "[]";
    return;
  }
  if (output->is_array()) {
    std::size_t const before = out.size();
    out += '[';
    if (append_content_parts(out, output) > 0) {
      out += ']';
      return;
    }
    // Takes back the opening bracket so that the array can be written as text below; an empty
    // output array ends up as the text [].
    out.resize(before);
  }
  out += '[';
  if (output->is_string()) {
    append_text_part(out, std::string_view(*output));
  } else {
    std::string compact;
    append_sorted_json(compact, *output);
    append_text_part(out, compact);
  }
  out += ']';
}

// Adds at most one message for an item. Items of other types, and messages whose role is neither
// "user" nor "assistant", leave the list as it was.
void convert_codex_response_items(CodexMessageList& list, CodexValue item, std::int64_t timestamp,
                                  std::string_view model, ToolNamesByCallId& names) {
  auto const type = codex_text_field(item, "type");
  if (!type) return;
  MessageWriter writer(list);
  std::string& out = writer.out();
  if (*type == "message") {
    auto const role = codex_text_field(item, "role");
    // An absent role compares unequal to both names, so such a message is skipped as well.
    bool const assistant = role == "assistant";
    if (!assistant && role != "user") return;
    if (assistant) {
      open_assistant(out);
    } else {
      out += R"({"content":[)";
    }
    // The opening of the message is already in the buffer at this point, so a message without a
    // usable part has to be dropped and not just left.
    if (append_content_parts(out, codex_member(item, "content")) == 0) return writer.drop();
    if (assistant) {
      close_assistant(out, timestamp, model, kCodexStopReasonStop);
    } else {
      out += R"(],"role":"user","timestamp":)";
      append_integer(out, timestamp);
      out += '}';
    }
    return writer.keep(!assistant);
  }
  if (*type == "reasoning") {
    open_assistant(out);
    bool any = false;
    for_each_reasoning_text(item, [&](std::string_view text) {
      if (any) out += ',';
      any = true;
      append_thinking_part(out, text);
    });
    // Reasoning without any readable text would leave an assistant message with no parts, so its
    // opening is taken back.
    if (!any) return writer.drop();
    close_assistant(out, timestamp, model, kCodexStopReasonStop);
    return writer.keep(false);
  }
  if (*type == "function_call" || *type == "custom_tool_call" || *type == "web_search_call" ||
      *type == "tool_search_call") {
    return convert_tool_call(writer, item, *type, timestamp, model, names);
  }
  if (*type == "function_call_output" || *type == "custom_tool_call_output" || *type == "tool_search_output") {
    return convert_tool_result(writer, item, *type, timestamp, names);
  }
}

// Gathers what convert_codex_event_messages compares events with. It has to see a response item
// before the matching event is converted, or the same content appears twice.
void collect_seen_response_items(SeenResponseItems& seen, CodexValue record) {
  if (!text_member_is(record, "type", "response_item")) return;
  auto const payload = codex_member(record, "payload");
  if (!payload) return;  // as a null payload: no type, nothing to add
  std::string_view const type = codex_text_field(*payload, "type").value_or("");
  // Matches "function_call" and also "function_call_output", since both contain "call";
  // "tool_search_output" does not match and adds no id.
  if (type.find("call") != std::string_view::npos) {
    if (auto const id = call_or_item_id(*payload)) seen.call_ids.emplace(*id);
  }
  if (type == "message") {
    std::string text = joined_content_texts(codex_member(*payload, "content"));
    if (text.empty()) return;
    auto const role = codex_text_field(*payload, "role");
    if (role == "user") seen.user_texts.insert(std::move(text));
    else if (role == "assistant") seen.assistant_texts.insert(std::move(text));
  } else if (type == "reasoning") {
    // Each reasoning text is stored separately because an agent_reasoning event carries a single
    // one. They share the set with assistant messages, which is where that event is looked up.
    for_each_reasoning_text(*payload, [&](std::string_view text) { seen.assistant_texts.emplace(text); });
  }
}

// Either adds messages or reports a fact in the outcome. A rollback or a rename writes no message
// and removes none; acting on it is left to the caller.
CodexEventOutcome convert_codex_event_messages(CodexMessageList& list, CodexValue payload, std::int64_t timestamp,
                                               std::string_view model, SeenResponseItems const& seen,
                                               ToolNamesByCallId& names) {
  CodexEventOutcome outcome;
  auto const type = codex_text_field(payload, "type");
  if (!type) return outcome;
  MessageWriter writer(list);
  if (*type == "user_message") {
    convert_event_text(writer, payload, *type, timestamp, model, true, "message", seen.user_texts);
  } else if (*type == "agent_message") {
    convert_event_text(writer, payload, *type, timestamp, model, false, "message", seen.assistant_texts);
  } else if (*type == "agent_reasoning") {
    convert_event_text(writer, payload, *type, timestamp, model, false, "text", seen.assistant_texts);
  } else if (*type == "thread_rolled_back") {
    auto const turns = codex_member(payload, "num_turns");
    // Both integer types are accepted. A negative, fractional or textual count leaves
    // rollback_turns at its default.
    if (turns && turns->is_uint64()) outcome.rollback_turns = std::uint64_t(*turns);
    else if (turns && turns->is_int64() && std::int64_t(*turns) >= 0) {
      outcome.rollback_turns = static_cast<std::uint64_t>(std::int64_t(*turns));
    }
  } else if (*type == "thread_name_updated") {
    if (auto const name = codex_text_field(payload, "thread_name")) outcome.thread_name = std::string(*name);
  } else {
    // Every type not named above ends here, and convert_tool_event ignores those it does not know
    // either.
    convert_tool_event(writer, payload, timestamp, model, seen, names);
  }
  return outcome;
}

// Reduces a text to one line with single spaces, so that a tab or line break between two words
// becomes a blank. A text that is blank or begins with an injected prefix gives no title.
std::optional<std::string> codex_title_candidate(std::string_view text) {
  std::string collapsed;
  for (auto const word : split_unicode_whitespace(text)) {
    if (word.empty()) continue;
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  if (collapsed.empty()) return std::nullopt;
  // Compared after collapsing, so leading whitespace or a line break inside the prefix cannot hide
  // it. The comparison is case-sensitive.
  for (auto const prefix : kInjectedPrefixes) {
    if (collapsed.starts_with(prefix)) return std::nullopt;
  }
  return std::string(truncate_scalars(collapsed, kMaxTitleScalars));
}

// Has to be called in file order, because the first thread name and the first usable user text
// stay while each usable rename replaces the one before. An unusable rename keeps the earlier
// title.
void CodexTitleFacts::add(CodexValue record) {
  auto const type = codex_text_field(record, "type");
  if (type == "event_msg") {
    auto const payload = codex_member(record, "payload");
    if (!payload || !text_member_is(*payload, "type", "thread_name_updated")) return;
    auto const name = codex_text_field(*payload, "thread_name");
    if (!name) return;
    // Stored unchanged, even when it is empty or would be refused as a title.
    if (!first_thread_name_) first_thread_name_ = std::string(*name);
    // Walked from the end, the first usable rename gives the title: the last one in file order.
    if (auto title = codex_title_candidate(*name)) latest_rename_ = std::move(title);
    return;
  }
  if (type != "response_item" || first_user_text_) return;
  auto const payload = codex_member(record, "payload");
  if (!payload || !text_member_is(*payload, "type", "message") || !text_member_is(*payload, "role", "user")) return;
  auto const content = codex_member(*payload, "content");
  if (!content || !content->is_array()) return;
  // The user's own texts ("input_text" and "text" items), one per line.
  std::string joined;
  bool first = true;
  for (CodexValue item : simdjson::dom::array(*content)) {
    if (!text_member_is(item, "type", "input_text") && !text_member_is(item, "type", "text")) continue;
    auto const text = codex_text_field(item, "text");
    if (!text) continue;
    // The separator keeps the words of two items apart; codex_title_candidate later turns it into
    // a blank.
    if (!first) joined += '\n';
    first = false;
    joined += *text;
  }
  // Stays empty when this message gives no title, for example because it begins with injected
  // text, and the next user message is then tried.
  first_user_text_ = codex_title_candidate(joined);
}

// An index name that gives no title is passed over like an absent one. After it the latest rename
// goes before the first user text, and with none of them the answer is empty.
std::optional<std::string> CodexTitleFacts::resolve(std::optional<std::string_view> index_name) const {
  if (index_name) {
    if (auto title = codex_title_candidate(*index_name)) return title;
  }
  if (latest_rename_) return latest_rename_;
  return first_user_text_;
}

}  // namespace orv
