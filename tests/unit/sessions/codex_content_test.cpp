/*
 * Checks how Codex rollout payloads become message JSON, sets of already seen texts and call ids,
 * event outcomes and session titles. Small wrappers stand in front of the converters: each writes
 * a case's Json as text, parses it with simdjson, calls the function in orv and reads the result
 * back, so the tables can compare whole values. The table tests give each row a fresh
 * ToolNamesByCallId and so test rows independently. The tests about call names keep one map across
 * several calls, and there the order of the calls decides which names are expected.
 */
#include "sessions/codex_content.h"

#include <variant>

#include <gtest/gtest.h>

#include "support/json.h"

namespace orv {
namespace {

// The bare value() demands text that parses. It is used both on the literals of the cases and on
// what the converter wrote, so broken output shows up here before any comparison.
Json parse(std::string_view text) { return parse_json(text).value(); }

// The converter reads parsed records and writes text: these read a case's JSON with simdjson, as the import
// does, and give what was written back as JSON values.
struct Parsed {
  // Members are initialised in the order they are declared, so `text` and `parser` must stay ahead
  // of `element`. The simdjson element points into storage owned by the parser and is good only
  // while this object lives.
  explicit Parsed(Json const& value) : text(to_compact_json(value)), element(parser.parse(text).value()) {}
  std::string text;
  simdjson::dom::parser parser;
  CodexValue element;
};

// The count comes from `messages`, but the text of each one has to be fetched through
// message_text(i). Parsing every text again also proves that the converter wrote complete JSON for
// each message.
std::vector<Json> messages_of(CodexMessageList const& list) {
  std::vector<Json> messages;
  for (std::size_t i = 0; i < list.messages.size(); ++i) messages.push_back(parse(list.message_text(i)));
  return messages;
}

// Returns the single message as a value, or nullopt when the item gave none. `names` is passed
// straight through and changed by the converter, so a caller that reuses it sees the names of
// earlier calls.
std::optional<Json> convert_codex_response_items(Json const& item, std::int64_t timestamp, std::string_view model,
                                                 ToolNamesByCallId& names) {
  Parsed const parsed(item);
  CodexMessageList list;
  // This unqualified call still reaches the converter in orv: the CodexMessageList argument brings
  // that namespace in by argument-dependent lookup, and five arguments do not fit the wrapper's
  // four.
  convert_codex_response_items(list, parsed.element, timestamp, model, names);
  auto const messages = messages_of(list);
  // Only the first message is returned below, so a second one would be lost unnoticed without this
  // check.
  EXPECT_LE(messages.size(), 1u);
  if (messages.empty()) return std::nullopt;
  return messages.front();
}

// A null pointer stands for an absent output field, while a pointer to a Json null stands for a
// field that is present and null. The wrapper maps the first to nullopt and parses the second like
// any other value.
Json codex_tool_result_content(Json const* output) {
  std::string text;
  if (output == nullptr) {
    // The orv:: is needed here and below. With only standard types as arguments, an unqualified
    // call would find just this wrapper, which hides the function of the same name in the outer
    // namespace.
    orv::codex_tool_result_content(text, std::nullopt);
  } else {
    Parsed const parsed(*output);
    orv::codex_tool_result_content(text, parsed.element);
  }
  return parse(text);
}

// All records feed one `seen`. Each temporary Parsed lives to the end of its statement, which is
// long enough for the call, and the sets own std::string copies, so nothing refers to a parser
// that is gone.
SeenResponseItems collect_seen_response_items(std::vector<Json> const& records) {
  SeenResponseItems seen;
  for (auto const& record : records) orv::collect_seen_response_items(seen, Parsed(record).element);
  return seen;
}

// The converter reports messages through the list and the other results through its return value.
// These types fold both into one variant, so a table row can state which kind it expects.
// monostate stands for an event that gave no messages, no name and no rollback.
struct CodexThreadName {
  std::string name;
};
struct CodexRollback {
  std::uint64_t turns = 0;
};
using CodexEventResult = std::variant<std::monostate, std::vector<Json>, CodexThreadName, CodexRollback>;

// Messages are looked at first, then the thread name, then the rollback, so an event giving more
// than one would show only the first of them.
CodexEventResult convert_codex_event_messages(Json const& payload, std::int64_t timestamp, std::string_view model,
                                              SeenResponseItems const& seen, ToolNamesByCallId& names) {
  Parsed const parsed(payload);
  CodexMessageList list;
  auto const outcome = orv::convert_codex_event_messages(list, parsed.element, timestamp, model, seen, names);
  if (!list.messages.empty()) return messages_of(list);
  // This asks whether a name is present, not whether it has any text, so an empty name still comes
  // back as CodexThreadName{""}. In the same way a rollback of 0 turns stays a rollback on the
  // next line.
  if (outcome.thread_name) return CodexThreadName{*outcome.thread_name};
  if (outcome.rollback_turns) return CodexRollback{*outcome.rollback_turns};
  return std::monostate{};
}

// Records go in one by one in file order and resolve runs once after the last. The order counts,
// because a later rename replaces an earlier one while the first usable user text stays. Each
// parser is gone after its add call, so the facts must hold their own copies of what they need.
std::optional<std::string> resolve_codex_session_title(std::vector<Json> const& records,
                                                       std::optional<std::string_view> index_name) {
  CodexTitleFacts facts;
  for (auto const& record : records) facts.add(Parsed(record).element);
  return facts.resolve(index_name);
}

// Every assistant message is expected with this all-zero block, whether it carries text, thinking
// or a tool call.
Json usage() {
  return parse(R"({"cacheRead":0,"cacheWrite":0,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},
                   "input":0,"output":0,"totalTokens":0})");
}

// The defaults and the fixed time match what the tables pass to the converters: timestamp 100 and
// model "m". Messages with a tool call are expected to stop with "toolUse" instead, so those
// callers override `stop`.
Json assistant(Json parts, std::string_view stop = "stop", std::string_view model = "m") {
  return Json{{"api", "openai-codex-responses"}, {"content", std::move(parts)}, {"model", model},
              {"provider", "openai-codex"},      {"role", "assistant"},         {"stopReason", stop},
              {"timestamp", 100},                {"usage", usage()}};
}

// `content` goes in unchanged, since the two converters differ: the response item rows expect an
// array of parts here, the user_message row a bare string.
Json user(Json content) { return Json{{"content", std::move(content)}, {"role", "user"}, {"timestamp", 100}}; }

// `name` is not always in the output record itself. It is the name remembered for the call id, or
// a fallback when no call was seen.
Json result(std::string_view id, std::string_view name, Json content, bool error = false) {
  return Json{{"content", std::move(content)}, {"isError", error},  {"role", "toolResult"},
              {"timestamp", 100},              {"toolCallId", id}, {"toolName", name}};
}

Json text(std::string_view value) { return Json{{"text", value}, {"type", "text"}}; }

// `item` is the payload object alone, without the surrounding record whose type is response_item.
struct ItemCase {
  char const* name;
  char const* item;
  Json expected;  // null: nothing
};

// Developer and system messages give nothing, and neither does a message whose content is a string
// instead of a list. Parts of an unknown type are dropped and the others keep their order, so "a",
// other, "b" becomes "a", "b". An empty text part still counts and yields a message with one empty
// text.
TEST(CodexResponseItems, ConvertsEachItemKind) {
  // An image part needs a data: address in lower case with both a media type and some data. The
  // rows with a web address, DATA:, no media type or no data lose their only part, and with it the
  // whole message.
  Json const image = parse(R"({"data":"AAAA","detail":"high","mimeType":"image/png","type":"image"})");
  // "high" is carried over as the detail, but "medium" is left out of the part.
  Json const image_no_detail = parse(R"({"data":"AAAA","mimeType":"image/png","type":"image"})");
  // Arguments that arrive as text are parsed, and text holding an object becomes that object.
  // Other text is kept whole under "input", so "[1]" becomes {"input":"[1]"} and "ls -la" becomes
  // {"input":"ls -la"}. Missing arguments give {}. The custom tool row does not use this helper
  // because its message also carries customWireName.
  auto call = [](Json arguments, std::string_view id = "c1", std::string_view name = "f") {
    return assistant(Json::array({Json{{"arguments", std::move(arguments)}, {"id", id}, {"name", name}, {"type", "toolCall"}}}),
                     "toolUse");
  };
  // A call may be identified by call_id or by id, as the custom tool and web search rows show, but
  // an output needs call_id. A string output becomes one text part, a list keeps its input_text
  // items, and an empty list, a number or null is written out as JSON text, so 5 gives "5". A
  // failed status marks an error for tool_search_output only. That row compares text, so key order
  // matters: "name" is expected ahead of "type".
  std::vector<ItemCase> const cases = {
      {"developer role", R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"x"}]})", nullptr},
      {"system role", R"({"type":"message","role":"system","content":[{"type":"input_text","text":"x"}]})", nullptr},
      {"string content", R"({"type":"message","role":"user","content":"x"})", nullptr},
      {"empty input_text", R"({"type":"message","role":"user","content":[{"type":"input_text","text":""}]})",
       user(Json::array({text("")}))},
      {"assistant output_text", R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]})",
       assistant(Json::array({text("hi")}))},
      {"image detail high",
       R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"high"}]})",
       user(Json::array({image}))},
      {"image detail medium",
       R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA","detail":"medium"}]})",
       user(Json::array({image_no_detail}))},
      {"image web address",
       R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x/a.png"}]})", nullptr},
      {"image DATA:", R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"DATA:image/png;base64,AAAA"}]})",
       nullptr},
      {"image empty media type",
       R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:;base64,AAAA"}]})", nullptr},
      {"image empty data", R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,"}]})",
       nullptr},
      {"mixed parts keep order",
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"other"},{"type":"text","text":"b"}]})",
       user(Json::array({text("a"), text("b")}))},
      {"arguments object", R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"a\":1}"})",
       call(parse(R"({"a":1})"))},
      {"arguments array text", R"({"type":"function_call","call_id":"c1","name":"f","arguments":"[1]"})",
       call(Json{{"input", "[1]"}})},
      {"arguments free text", R"({"type":"function_call","call_id":"c1","name":"f","arguments":"ls -la"})",
       call(Json{{"input", "ls -la"}})},
      {"arguments missing", R"({"type":"function_call","call_id":"c1","name":"f"})", call(Json::object())},
      {"arguments empty object", R"({"type":"function_call","call_id":"c1","name":"f","arguments":{}})", call(Json::object())},
      {"function call without name", R"({"type":"function_call","call_id":"c1"})", nullptr},
      {"call without any id", R"({"type":"function_call","name":"f"})", nullptr},
      {"custom tool call",
       R"({"type":"custom_tool_call","id":"c2","name":"apply_patch","input":"*** Begin"})",
       assistant(Json::array({Json{{"arguments", {{"input", "*** Begin"}}}, {"customWireName", "apply_patch"}, {"id", "c2"},
                                   {"name", "apply_patch"}, {"type", "toolCall"}}}),
                 "toolUse")},
      {"web search with only id", R"({"type":"web_search_call","id":"w1","action":{"query":"q"}})",
       call(parse(R"({"query":"q"})"), "w1", "web_search")},
      {"tool search call", R"({"type":"tool_search_call","call_id":"t1","arguments":{"q":1}})",
       call(parse(R"({"q":1})"), "t1", "tool_search")},
      {"output string", R"({"type":"function_call_output","call_id":"x","output":"done"})",
       result("x", "unknown", Json::array({text("done")}))},
      {"output input_text items",
       R"({"type":"function_call_output","call_id":"x","output":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]})",
       result("x", "unknown", Json::array({text("a"), text("b")}))},
      {"output mixed items", R"({"type":"custom_tool_call_output","call_id":"x","output":[{"type":"input_text","text":"a"},{"k":1}]})",
       result("x", "unknown", Json::array({text("a")}))},
      {"output empty array", R"({"type":"function_call_output","call_id":"x","output":[]})",
       result("x", "unknown", Json::array({text("[]")}))},
      {"output number", R"({"type":"function_call_output","call_id":"x","output":5})",
       result("x", "unknown", Json::array({text("5")}))},
      {"output null", R"({"type":"function_call_output","call_id":"x","output":null})",
       result("x", "unknown", Json::array({text("null")}))},
      {"output missing", R"({"type":"function_call_output","call_id":"x"})", result("x", "unknown", Json::array())},
      {"output without call_id", R"({"type":"function_call_output","id":"x","output":"a"})", nullptr},
      {"tool search output failed",
       R"({"type":"tool_search_output","call_id":"x","status":"failed","tools":[{"type":"function","name":"f"}]})",
       result("x", "tool_search", Json::array({text(R"([{"name":"f","type":"function"}])")}), true)},
      {"tool search output ok", R"({"type":"tool_search_output","call_id":"x","status":"completed","tools":[]})",
       result("x", "tool_search", Json::array({text("[]")}))},
      {"function output never an error", R"({"type":"function_call_output","call_id":"x","status":"failed","output":"a"})",
       result("x", "unknown", Json::array({text("a")}))},
      {"reasoning", R"({"type":"reasoning","summary":[{"type":"summary_text","text":"A"},{"text":"B"}],"content":[{"text":"C"},{"x":1}]})",
       assistant(Json::array({Json{{"thinking", "A"}, {"type", "thinking"}}, Json{{"thinking", "B"}, {"type", "thinking"}},
                              Json{{"thinking", "C"}, {"type", "thinking"}}}))},
      {"reasoning empty", R"({"type":"reasoning","summary":[],"content":[]})", nullptr},
      {"unknown type", R"({"type":"local_shell_call","call_id":"c"})", nullptr},
      {"no type", R"({"role":"user","content":[{"type":"text","text":"a"}]})", nullptr},
  };
  for (auto const& test : cases) {
    // A fresh map for each row means no output finds an earlier call, which is why the function
    // and custom tool outputs are expected under the name "unknown".
    ToolNamesByCallId names;
    auto const converted = convert_codex_response_items(parse(test.item), 100, "m", names);
    // An absent message turns into a Json null and so matches the rows that expect nullptr. Real
    // messages are objects, so the two cannot be confused.
    EXPECT_EQ(converted.value_or(nullptr), test.expected) << test.name;
  }
}

// The steps build on one shared map and cannot be reordered. The first two outputs come while it
// is empty and show that the fallback depends on the output's type. Two calls with the same id
// then follow, and the later name has to win.
TEST(CodexResponseItems, ResultsTakeTheLatestCallNameAndFallBackBeforeIt) {
  ToolNamesByCallId names;
  // value() insists on a message, so this suits only items that must convert. The nameless call
  // further down goes through the wrapper directly because it has to give nothing.
  auto convert = [&](char const* item) { return convert_codex_response_items(parse(item), 100, "m", names).value(); };
  EXPECT_EQ(convert(R"({"type":"function_call_output","call_id":"c","output":"a"})")["toolName"], "unknown");
  EXPECT_EQ(convert(R"({"type":"tool_search_output","call_id":"c","tools":[]})")["toolName"], "tool_search");
  convert(R"({"type":"function_call","call_id":"c","name":"first"})");
  convert(R"({"type":"custom_tool_call","call_id":"c","name":"second","input":""})");
  EXPECT_EQ(convert(R"({"type":"function_call_output","call_id":"c","output":"a"})")["toolName"], "second");
  // A call without a name leaves the map alone.
  EXPECT_FALSE(convert_codex_response_items(parse(R"({"type":"function_call","call_id":"c"})"), 100, "m", names));
  // Looks into the map itself, since an overwritten entry would not show in the empty result of
  // the nameless call.
  EXPECT_EQ(names.at("c"), "second");
}

TEST(CodexResponseItems, ToolResultContentTellsMissingFromNull) {
  EXPECT_EQ(codex_tool_result_content(nullptr), Json::array());
  // A Json that holds null still has an address, so passing &null_value differs from passing
  // nullptr.
  Json const null_value = nullptr;
  EXPECT_EQ(codex_tool_result_content(&null_value), Json::array({text("null")}));
}

// The text parts of one user message are joined without a separator, so "a" and "b" give the one
// entry "ab", while each reasoning piece goes into the assistant set by itself. The message with
// only an image must not leave an empty string in the user set. Ids come from call_id or, for the
// web search, from id. An event record and a record without a payload add nothing.
TEST(CodexResponseItems, SeenItemsCollectTextsAndCallIds) {
  std::vector<Json> const records = {
      parse(R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"o1"}})"),
      parse(R"({"type":"response_item","payload":{"type":"web_search_call","id":"w1"}})"),
      parse(R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"type":"input_text","text":"b"}]}})"),
      parse(R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:i;base64,A"}]}})"),
      parse(R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"c"}]}})"),
      parse(R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":"r1"}],"content":[{"text":"r2"}]}})"),
      parse(R"({"type":"event_msg","payload":{"type":"function_call","call_id":"ignored"}})"),
      parse(R"({"type":"response_item"})"),
  };
  auto const seen = collect_seen_response_items(records);
  EXPECT_EQ(seen.call_ids, (std::unordered_set<std::string>{"o1", "w1"}));
  EXPECT_EQ(seen.user_texts, (std::unordered_set<std::string>{"ab"}));
  EXPECT_EQ(seen.assistant_texts, (std::unordered_set<std::string>{"c", "r1", "r2"}));
}

// `payload` is what an event_msg record carries. The kind held by `expected` is compared first,
// then its contents.
struct EventCase {
  char const* name;
  char const* payload;
  CodexEventResult expected;
};

// Events can repeat what response items already said. An event whose text or call id is in `seen`
// gives nothing, and the same kind of event with a new text or id is converted.
TEST(CodexEvents, ConvertsTheFourResultKinds) {
  SeenResponseItems seen;
  seen.user_texts = {"seen user"};
  // Replies and reasoning share this set: the agent_reasoning row with "seen reply" is dropped
  // because of this entry.
  seen.assistant_texts = {"seen reply"};
  seen.call_ids = {"known"};
  auto messages = [](std::initializer_list<Json> list) { return CodexEventResult(std::vector<Json>(list)); };
  Json const thinking = Json{{"thinking", "plan"}, {"type", "thinking"}};
  // num_turns has to be a whole number of zero or more: 0 and 2 are reported, while -1, 1.5 and
  // the text "1" give nothing. In a tool response an error text replaces the content and marks the
  // result as failed even beside success true, so "boom" appears and "x" does not. With success
  // false the content stays and is marked as failed. With neither field the result is no error and
  // has no parts.
  std::vector<EventCase> const cases = {
      {"user text", R"({"type":"user_message","message":"hello"})", messages({user("hello")})},
      {"user text seen", R"({"type":"user_message","message":"seen user"})", std::monostate{}},
      {"empty message", R"({"type":"user_message","message":""})", std::monostate{}},
      {"agent text", R"({"type":"agent_message","message":"reply"})", messages({assistant(Json::array({text("reply")}))})},
      {"agent text seen", R"({"type":"agent_message","message":"seen reply"})", std::monostate{}},
      {"reasoning", R"({"type":"agent_reasoning","text":"plan"})", messages({assistant(Json::array({thinking}))})},
      {"reasoning seen", R"({"type":"agent_reasoning","text":"seen reply"})", std::monostate{}},
      {"rollback 0", R"({"type":"thread_rolled_back","num_turns":0})", CodexRollback{0}},
      {"rollback 2", R"({"type":"thread_rolled_back","num_turns":2})", CodexRollback{2}},
      {"rollback -1", R"({"type":"thread_rolled_back","num_turns":-1})", std::monostate{}},
      {"rollback 1.5", R"({"type":"thread_rolled_back","num_turns":1.5})", std::monostate{}},
      {"rollback text", R"({"type":"thread_rolled_back","num_turns":"1"})", std::monostate{}},
      {"empty thread name", R"({"type":"thread_name_updated","thread_name":""})", CodexThreadName{""}},
      {"no thread name", R"({"type":"thread_name_updated"})", std::monostate{}},
      {"known call dropped", R"({"type":"web_search_end","call_id":"known","query":"q"})", std::monostate{}},
      {"no call id", R"({"type":"dynamic_tool_call_request","tool":"t"})", std::monostate{}},
      {"request without tool", R"({"type":"dynamic_tool_call_request","call_id":"r"})", std::monostate{}},
      {"error with success true",
       R"({"type":"dynamic_tool_call_response","call_id":"e1","error":"boom","success":true,"content_items":[{"type":"input_text","text":"x"}]})",
       messages({result("e1", "unknown", Json::array({text("boom")}), true)})},
      {"success false", R"({"type":"dynamic_tool_call_response","call_id":"e2","tool":"t","success":false,"content_items":[{"type":"input_text","text":"x"}]})",
       messages({result("e2", "t", Json::array({text("x")}), true)})},
      {"neither error nor success", R"({"type":"dynamic_tool_call_response","call_id":"e3"})",
       messages({result("e3", "unknown", Json::array(), false)})},
      {"other type", R"({"type":"exec_command_begin","call_id":"x"})", std::monostate{}},
      {"no type", R"({"message":"x"})", std::monostate{}},
  };
  for (auto const& test : cases) {
    ToolNamesByCallId names;
    auto const converted = convert_codex_event_messages(parse(test.payload), 100, "m", seen, names);
    // Names the row when the kinds differ. The std::get calls below throw if the expected value
    // holds another kind than the converted one, so this comparison has to come before them.
    EXPECT_EQ(converted.index(), test.expected.index()) << test.name;
    if (auto const* list = std::get_if<std::vector<Json>>(&converted)) {
      EXPECT_EQ(Json(*list), Json(std::get<std::vector<Json>>(test.expected))) << test.name;
    } else if (auto const* name = std::get_if<CodexThreadName>(&converted)) {
      EXPECT_EQ(name->name, std::get<CodexThreadName>(test.expected).name) << test.name;
    } else if (auto const* rollback = std::get_if<CodexRollback>(&converted)) {
      EXPECT_EQ(rollback->turns, std::get<CodexRollback>(test.expected).turns) << test.name;
    }
  }
}

TEST(CodexEvents, WebSearchesAndDynamicCallsShareTheCallNames) {
  // Left empty so that no event here is dropped as a repeat; what changes between the calls is
  // only `names`.
  SeenResponseItems const seen;
  ToolNamesByCallId names;
  // std::get throws for any other result kind, so this helper is only for payloads that must give
  // messages.
  auto convert = [&](char const* payload) {
    auto converted = convert_codex_event_messages(parse(payload), 100, "m", seen, names);
    return Json(std::get<std::vector<Json>>(converted));
  };
  // The expected arguments hold just the query, taken over from the event, and the id is the
  // event's own, so that the result can be matched to the call.
  Json const made_up_call = assistant(
      Json::array({Json{{"arguments", {{"query", "q"}}}, {"id", "w"}, {"name", "web_search"}, {"type", "toolCall"}}}), "toolUse");
  // The first of two searches with one id gets a call made up in front of it; `callId` stands for `call_id`.
  EXPECT_EQ(convert(R"({"type":"web_search_end","callId":"w","action":{"query":"q"},"query":"q"})"),
            Json::array({made_up_call, result("w", "web_search", Json::array({text("q")}))}));
  // The id "w" is known by now, so only the result is written. This event has `results`, which
  // supplies the text "r"; the first had none and its result reads "q".
  EXPECT_EQ(convert(R"({"type":"web_search_end","call_id":"w","results":"r"})"),
            Json::array({result("w", "web_search", Json::array({text("r")}))}));

  // Run for its effect on `names`: it records "browser" for "d", and the response that follows
  // names no tool of its own.
  convert(R"({"type":"dynamic_tool_call_request","call_id":"d","tool":"browser","arguments":"{\"u\":1}"})");
  // An empty content_items list becomes the text "[]", whereas the table above expects no parts at
  // all when the field is missing.
  EXPECT_EQ(convert(R"({"type":"dynamic_tool_call_response","call_id":"d","success":true,"content_items":[]})"),
            Json::array({result("d", "browser", Json::array({text("[]")}))}));
}

// nullopt in `expected` means that the text is refused as a title.
struct TitleCase {
  char const* name;
  std::string text;
  std::optional<std::string> expected;
};

// White space is trimmed and collapsed before the prefixes are checked, so
// "#\tAGENTS.md\ninstructions" is refused like its plain spelling. A no-break space counts as
// white space too. Prefixes match only at the start and with exact case, but need no word end
// after them: "You are Codexian" is refused, "you are codex" is not.
TEST(CodexTitles, CandidatesCollapseRejectAndCut) {
  std::string const hundred(100, 'a');
  std::string two_byte;
  // Eighty of these take 160 bytes in UTF-8, which shows that the limit of 80 counts characters.
  // One more "é" is cut off whole, without leaving half a character behind.
  for (int i = 0; i < 80; ++i) two_byte += "é";
  std::vector<TitleCase> const cases = {
      {"blank", " \t\n", std::nullopt},
      {"collapsed", "  Fix\tthe\r\n build \u00a0now ", "Fix the build now"},
      {"agents prefix after collapsing", "#\tAGENTS.md\ninstructions for x", std::nullopt},
      {"environment", "<environment_context> x", std::nullopt},
      {"instructions", "<INSTRUCTIONS>", std::nullopt},
      {"permissions", "<permissions instructions> a", std::nullopt},
      {"collaboration", "<collaboration_mode>a", std::nullopt},
      {"history", "The following is the Codex agent history x", std::nullopt},
      {"chatgpt", "You are ChatGPT", std::nullopt},
      {"codex glued", "You are Codexian", std::nullopt},
      {"prefix later in text", "Hi <environment_context>", "Hi <environment_context>"},
      {"case differs", "you are codex", "you are codex"},
      {"100 characters", hundred, std::string(80, 'a')},
      {"80 two-byte characters", two_byte, two_byte},
      {"81 two-byte characters", two_byte + "é", two_byte},
  };
  for (auto const& test : cases) EXPECT_EQ(codex_title_candidate(test.text), test.expected) << test.name;
}

TEST(CodexTitles, IndexNameThenLatestRenameThenFirstUsableUserText) {
  // The first message is refused for its prefix, so the second becomes the first usable one. Its
  // output_text part is skipped and the others are joined with a space, giving "first ask", unlike
  // the seen texts, which are joined directly.
  std::vector<Json> const records = {
      parse(R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions x"}]}})"),
      parse(R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"first"},{"type":"output_text","text":"no"},{"type":"text","text":"ask"}]}})"),
  };
  EXPECT_EQ(resolve_codex_session_title(records, std::nullopt), "first ask");
  // The index name goes through the same clean-up as other candidates, so the line break becomes a
  // space. The next two lines show that a blank or refused index name falls through to the user
  // text.
  EXPECT_EQ(resolve_codex_session_title(records, " Index\nname "), "Index name");
  EXPECT_EQ(resolve_codex_session_title(records, "   "), "first ask");
  EXPECT_EQ(resolve_codex_session_title(records, "<environment_context>"), "first ask");

  auto renamed = records;
  renamed.push_back(parse(R"({"type":"event_msg","payload":{"type":"thread_name_updated","thread_name":"older"}})"));
  renamed.push_back(parse(R"({"type":"event_msg","payload":{"type":"thread_name_updated","thread_name":"newer"}})"));
  // A blank rename is passed over and does not erase the one before it, so "newer" stays the
  // latest usable name.
  renamed.push_back(parse(R"({"type":"event_msg","payload":{"type":"thread_name_updated","thread_name":" "}})"));
  EXPECT_EQ(resolve_codex_session_title(renamed, std::nullopt), "newer");
  EXPECT_EQ(resolve_codex_session_title(renamed, "index"), "index");

  // With no records and no index name there is no title at all; choosing a default is left to the
  // caller.
  EXPECT_EQ(resolve_codex_session_title({}, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_codex_session_title({}, "only index"), "only index");
}

}  // namespace
}  // namespace orv
