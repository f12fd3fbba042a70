/*
 * Checks the parser that turns one JSON line of an invoke script into a call or a wait, and the
 * matcher that holds an event's payload against a pattern. Parsed steps are taken out with
 * std::get, which throws when the line became the other kind, so the kind is checked along with
 * the fields. Refusals are compared by the start of their text.
 */
#include "invoke/invoke_script.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

TEST(InvokeScriptTest, CallsAndWaitsWithTheirDefaults) {
  auto call = parse_invoke_script_line(R"({"call":"pi_task_status","args":{"taskId":"t"}})");
  ASSERT_TRUE(call) << call.error();
  auto const& parsed_call = std::get<InvokeCall>(*call);
  EXPECT_EQ(parsed_call.name, "pi_task_status");
  EXPECT_EQ(parsed_call.args, (Json{{"taskId", "t"}}));
  EXPECT_EQ(parsed_call.limit, kInvokeCallLimit);
  // A call without "args" gets an empty object and not null.
  EXPECT_EQ(std::get<InvokeCall>(parse_invoke_script_line(R"({"call":"x","ms":5})").value()).args, Json::object());

  auto wait = parse_invoke_script_line(R"({"wait":"pi-task-event","match":{"taskId":"t"},"ms":0})");
  ASSERT_TRUE(wait) << wait.error();
  EXPECT_EQ(std::get<InvokeWait>(*wait).event, "pi-task-event");
  EXPECT_EQ(std::get<InvokeWait>(*wait).match, (Json{{"taskId", "t"}}));
  // A limit of 0 is kept as zero and not mistaken for a missing "ms", which gives
  // kInvokeWaitLimit.
  EXPECT_EQ(std::get<InvokeWait>(*wait).limit, 0ms);
  EXPECT_EQ(std::get<InvokeWait>(parse_invoke_script_line(R"({"wait":"e"})").value()).limit, kInvokeWaitLimit);
}

TEST(InvokeScriptTest, MalformedLinesAreRefusedWithWhatIsWrong) {
  struct Case {
    std::string_view line;
    std::string_view error_start;
  };
  // "args" belongs to calls and "match" to waits; each is unknown on the other. The last row is
  // one millisecond above 24 hours, which are 86,400,000 ms.
  Case const cases[] = {
      {"not json", "not JSON: "},
      {"[1]", "a line must be a JSON object"},
      {R"({})", "a line needs exactly one of"},
      {R"({"call":"a","wait":"b"})", "a line needs exactly one of"},
      {R"({"call":""})", "\"call\" must be a command name"},
      {R"({"call":1})", "\"call\" must be a command name"},
      {R"({"call":"a","args":[]})", "\"args\" must be an object"},
      {R"({"call":"a","arg":{}})", "unknown member \"arg\""},
      {R"({"wait":"e","match":"x"})", "\"match\" must be an object"},
      {R"({"wait":"e","args":{}})", "unknown member \"args\""},
      {R"({"wait":"e","ms":-1})", "\"ms\" must be between 0 and"},
      {R"({"wait":"e","ms":1.5})", "\"ms\" must be a whole number"},
      {R"({"wait":"e","ms":86400001})", "\"ms\" must be between 0 and"},
  };
  for (auto const& c : cases) {
    auto const step = parse_invoke_script_line(c.line);
    ASSERT_FALSE(step) << c.line;
    EXPECT_TRUE(step.error().starts_with(c.error_start)) << c.line << " -> " << step.error();
  }
  // The brackets balance, so this is well-formed JSON. With the two objects around it the line
  // nests 202 levels deep, and that depth is what gets it refused.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse_invoke_script_line(R"({"call":"a","args":{"x":)" + deep + "}}"));
}

TEST(InvokeScriptTest, APatternMatchesThePayloadsThatHoldIt) {
  Json const envelope = Json::parse(
      R"({"connectionId":3,"taskId":"t","payload":{"event":{"type":"agent_settled","requestId":"p"},"sequence":9}})");
  struct Case {
    std::string_view pattern;
    bool matches;
  };
  // A pattern's objects need their members to be present, level by level, and other members of the
  // payload are ignored. All other values must be equal with their type: "9" does not match 9. A
  // null in the pattern does not match a member that is absent.
  Case const cases[] = {
      {R"({})", true},
      {R"({"taskId":"t"})", true},
      {R"({"payload":{"event":{"type":"agent_settled"}}})", true},
      {R"({"taskId":"t","payload":{"event":{"type":"agent_settled","requestId":"p"}}})", true},
      {R"({"taskId":"u"})", false},
      {R"({"payload":{"event":{"type":"agent_start"}}})", false},
      {R"({"payload":{"event":{"missing":null}}})", false},
      {R"({"payload":{"sequence":"9"}})", false},
      {R"({"taskId":{"nested":1}})", false},
  };
  for (auto const& c : cases) EXPECT_EQ(invoke_payload_matches(envelope, Json::parse(c.pattern)), c.matches) << c.pattern;
}

}  // namespace
}  // namespace orv
