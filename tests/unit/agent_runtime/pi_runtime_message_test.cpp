/*
 * Checks how output lines of the Pi runtime are judged once they are parsed. A line must be an
 * event of the expected task or a command response, and event sequences must rise above the
 * highest seen, which the caller keeps and passes in. A second function sorts event types by what
 * they mean for progress, and the watchdog decision compares the idle time since the last progress
 * with a deadline.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_runtime/pi_runtime_output.h"
#include "agent_runtime/pi_watchdog.h"

namespace orv {
namespace {

Json parsed(std::string_view text) { return parse_json(text).value(); }

TEST(RuntimeMessageTest, ValidAndInvalidLines) {
  struct Case {
    std::string_view line;
    std::string_view error;  // empty: valid
  };
  // A response needs an id and a `result` or `error` member; a null result counts as present, and
  // the id may be a number. For events the task is checked before the type only as far as these
  // cases show: each bad line breaks a single rule.
  Case const cases[] = {
      {R"({"taskId":"T","event":{"type":"x"}})", ""},
      {R"({"taskId":"T","event":{"type":"x"},"extra":[1]})", ""},
      {R"({"id":"r","result":null})", ""},
      {R"({"id":5,"error":{}})", ""},
      {R"({"id":"r"})", "Pi Runtime 输出既不是事件也不是命令响应"},
      {R"({})", "Pi Runtime 输出既不是事件也不是命令响应"},
      {R"([1])", "Pi Runtime 输出既不是事件也不是命令响应"},
      {R"("text")", "Pi Runtime 输出既不是事件也不是命令响应"},
      // A member `event` makes it an event, whatever it also carries.
      {R"({"id":"r","result":1,"event":null,"taskId":"T"})", "Pi Runtime event.type 缺失"},
      {R"({"event":{"type":"x"}})", "Pi Runtime 事件缺少 taskId"},
      {R"({"taskId":null,"event":{"type":"x"}})", "Pi Runtime 事件缺少 taskId"},
      {R"({"taskId":" T","event":{"type":"x"}})", "Pi Runtime taskId 不匹配： T"},
      {R"({"taskId":"T","event":"x"})", "Pi Runtime event.type 缺失"},
      {R"({"taskId":"T","event":{"type":""}})", "Pi Runtime event.type 缺失"},
      {R"({"taskId":"T","event":{"type":3}})", "Pi Runtime event.type 缺失"},
      {R"({"taskId":"T","event":{}})", "Pi Runtime event.type 缺失"},
  };
  for (auto const& c : cases) {
    // Starts again at zero for each case, so that no line affects the next.
    std::uint64_t highest = 0;
    auto const checked = check_pi_runtime_message(parsed(c.line), "T", highest);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.line;
  }
}

TEST(RuntimeMessageTest, OnlyWholePositiveSequencesAreChecked) {
  auto const event = [](std::string_view sequence) {
    // Doubled braces are how fmt writes a single one. The sequence goes in without quotes, so a
    // case can be a number, a quoted text or null.
    return parsed(fmt::format(R"({{"taskId":"T","event":{{"type":"x"}},"sequence":{}}})", sequence));
  };
  std::uint64_t highest = 0;
  // 3 raises the highest to 3. Zero, negatives, fractions, 5.0, a text and null pass unchecked and
  // leave it there, which is why 4 is still accepted afterwards. The last value is the largest
  // that 64 unsigned bits hold.
  for (auto const* sequence : {"3", "0", "-2", "2.5", "5.0", "\"9\"", "null", "4", "18446744073709551615"}) {
    EXPECT_TRUE(check_pi_runtime_message(event(sequence), "T", highest)) << sequence;
  }
  EXPECT_EQ(highest, 18446744073709551615u);

  // An equal sequence is refused just like a lower one, and a refusal leaves the highest where it
  // was.
  highest = 3;
  auto const repeated = check_pi_runtime_message(event("3"), "T", highest);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "Pi Runtime sequence 非递增：3 <= 3");
  auto const lower = check_pi_runtime_message(event("2"), "T", highest);
  EXPECT_EQ(lower.error(), "Pi Runtime sequence 非递增：2 <= 3");
  EXPECT_EQ(highest, 3u);
}

TEST(RuntimeMessageTest, ProgressOfEventTypes) {
  struct Case {
    std::string_view line;
    PiRuntimeProgress progress;
  };
  // Type and tool name are matched exactly: "Agent_start" with a capital is no progress, and
  // "approval_request " with a trailing space is an ordinary tool call instead of the end of a
  // stage.
  Case const cases[] = {
      {R"({"event":{"type":"message_update"}})", PiRuntimeProgress::Activity},
      {R"({"event":{"type":"tool_execution_end"}})", PiRuntimeProgress::Activity},
      {R"({"event":{"type":"runtime_error"}})", PiRuntimeProgress::Activity},
      {R"({"event":{"type":"runtime_ready"}})", PiRuntimeProgress::StageEnd},
      {R"({"event":{"type":"agent_settled"}})", PiRuntimeProgress::StageEnd},
      {R"({"event":{"type":"extension_ui_request"}})", PiRuntimeProgress::StageEnd},
      {R"({"event":{"type":"host_tool_call","toolName":"approval_request"}})", PiRuntimeProgress::StageEnd},
      {R"({"event":{"type":"host_tool_call","toolName":"approval_request "}})", PiRuntimeProgress::Activity},
      {R"({"event":{"type":"host_tool_call"}})", PiRuntimeProgress::Activity},
      {R"({"event":{"type":"Agent_start"}})", PiRuntimeProgress::None},
      {R"({"event":{"type":"runtime_stderr"}})", PiRuntimeProgress::None},
      {R"({"id":"r","result":{}})", PiRuntimeProgress::None},
  };
  for (auto const& c : cases) EXPECT_EQ(pi_runtime_progress(parsed(c.line)), c.progress) << c.line;
}

TEST(WatchdogDecisionTest, FiresOnlyWhenIdleLongerThanADeadline) {
  struct Case {
    std::uint64_t now_ms;
    std::uint64_t last_progress_ms;
    std::uint64_t deadline_ms;
    bool fires;
  };
  // In the first case the idle time is 100,000 - 85,000 = 15,000, which equals the deadline and
  // does not fire; one millisecond later it does. A deadline of 0 turns the watchdog off however
  // long the idle time. In the last case 1,000 - 5,000 would wrap to a huge unsigned number, so
  // progress in the future has to count as no idle time.
  Case const cases[] = {
      {100'000, 85'000, 15'000, false},   // exactly the deadline
      {100'001, 85'000, 15'000, true},
      {10'000'000, 0, 0, false},           // no deadline
      {1'000, 5'000, 1, false},            // progress in the future: no idle time
  };
  for (auto const& c : cases) {
    EXPECT_EQ(pi_watchdog_should_fire(c.now_ms, c.last_progress_ms, c.deadline_ms), c.fires)
        << c.now_ms << " " << c.last_progress_ms << " " << c.deadline_ms;
  }
}

}  // namespace
}  // namespace orv
