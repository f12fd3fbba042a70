/*
 * Runs startup_watchdog on the test's own thread, with a clock whose sleeps return at once and
 * with callbacks in place of the window check, the instance lookup and the process exit. Each run
 * returns by itself, after which the tests compare the log entries, the message boxes, the exit
 * code and the time that passed on the clock. The timeline cases share one test body and differ
 * only in their data; two further tests cover the text of the box and a thread that was held up.
 */
#include "shell/startup_watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/main_window_flag.h"
#include "tests/support/startup_diagnostics_sandbox.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One timeline returns this same number from the lookup, to show that the process does not take
// itself for another instance.
constexpr std::uint32_t kOwnPid = 777;

// One start as the watchdog sees it, on a fake clock whose sleeps return at once.
struct Timeline {
  char const* name;
  // Left empty, the window never appears during the run.
  std::optional<milliseconds> window_at;         // when the main window exists
  std::optional<std::uint32_t> other_instance;   // what the single-instance socket answers
  bool window_while_box_open = false;
  // What is expected:
  std::vector<std::string> log_lines;            // tag and message of each entry, in order
  bool box = false;
  // Empty means that exit_process must not be called at all.
  std::optional<int> exit_code;
  milliseconds watched;                           // how long the watchdog ran
  // Compared only if a lookup took place, so a case whose window comes early needs no value of its
  // own.
  milliseconds first_lookup = 20s;               // when the socket was first asked (if at all)
};

// Lets GoogleTest print the case name in its output instead of the raw bytes of the struct.
void PrintTo(Timeline const& timeline, std::ostream* out) { *out << timeline.name; }

std::string const kNotice20 = "[watchdog] 主窗口在 20 秒内仍未创建，继续等待（可能是杀毒软件扫描或磁盘较慢）";
std::string const kNotice60 = "[watchdog] 主窗口在 60 秒内仍未创建，交由用户决定是否结束进程";
std::string const kFatal4242 =
    "[fatal] Orvendale 已在运行但没有响应：检测到另一个 Orvendale 进程（PID 4242）正在运行，但它没有响应本次启动请求。"
    "\n\n请打开任务管理器，结束该进程后重新启动 Orvendale。";

class StartupWatchdogTest : public ::testing::Test {
 protected:
  testing::StartupDiagnosticsSandbox sandbox;
  testing::FakeClock clock;

  // The log's lines without their timestamps.
  std::vector<std::string> log_entries() const {
    // Entries are split where a line break is followed by "20", the start of the next stamp's
    // year. The blank line inside kFatal4242 therefore stays within its entry, but no message line
    // in these tests may itself begin with "20".
    std::vector<std::string> entries;
    std::string text = sandbox.log_text();
    for (std::size_t start = 0; start < text.size();) {
      std::size_t next = text.find("\n20", start);
      // The cut keeps the line break that ends the entry, and the next line removes it, so the
      // last entry, which has no follower, is handled the same way.
      std::string entry = text.substr(start, next == std::string::npos ? std::string::npos : next - start + 1);
      if (entry.ends_with('\n')) entry.pop_back();
      // The stamp contains no space, so everything up to the first one is the stamp.
      entries.push_back(entry.substr(entry.find(' ') + 1));
      start = next == std::string::npos ? text.size() : next + 1;
    }
    return entries;
  }
};

class StartupWatchdogTimelineTest : public StartupWatchdogTest, public ::testing::WithParamInterface<Timeline> {};

TEST_P(StartupWatchdogTimelineTest, FollowsTheStart) {
  Timeline const& timeline = GetParam();
  auto const start = clock.steady_now();
  auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(clock.steady_now() - start); };
  std::optional<milliseconds> first_lookup;
  std::optional<int> exit_code;
  // Runs when the watchdog shows its box, which is how a window can turn up while the user is
  // still reading.
  sandbox.on_box = [&](MessageBoxRequest const&) {
    if (timeline.window_while_box_open) {
      mark_main_window_created();
    }
  };

  StartupWatchdogOptions options;
  options.clock = &clock;
  options.own_pid = kOwnPid;
  options.main_window_created = [&] {
    // The window counts as created through the real flag, which on_box may set, or once the time
    // in the case is reached.
    return main_window_created() || (timeline.window_at && elapsed() >= *timeline.window_at);
  };
  options.find_other_instance = [&]() -> std::optional<std::uint32_t> {
    if (!first_lookup) first_lookup = elapsed();
    return timeline.other_instance;
  };
  // Only records the code. Control comes back to the watchdog, which must then end without further
  // polling for the elapsed time to match.
  options.exit_process = [&](int code) { exit_code = code; };
  startup_watchdog(options);

  EXPECT_EQ(log_entries(), timeline.log_lines);
  EXPECT_EQ(sandbox.boxes().size(), timeline.box ? 1u : 0u);
  EXPECT_EQ(exit_code, timeline.exit_code);
  EXPECT_EQ(elapsed(), timeline.watched);
  // Each wait is exactly one poll of 250 ms; a longer sleep would delay the moment a new window is
  // noticed.
  EXPECT_TRUE(std::ranges::all_of(clock.sleeps(), [](milliseconds sleep) { return sleep == 250ms; }));
  if (first_lookup) {
    EXPECT_EQ(*first_lookup, timeline.first_lookup);
  }
}

// A window at 200 ms is noticed at the first poll, so that run lasts 250 ms. Another process ends
// the watch at 20 s with a box in place of the first notice. If the window appears while that box
// is open, the log entry and box remain but the process is not ended.
INSTANTIATE_TEST_SUITE_P(
    Timelines, StartupWatchdogTimelineTest,
    ::testing::Values(
        Timeline{.name = "WindowWithinTheFirstPoll", .window_at = 200ms, .watched = 250ms},
        Timeline{.name = "ThirtySecondStart", .window_at = 30s, .log_lines = {kNotice20}, .watched = 30s},
        Timeline{.name = "NoWindowAfterSixtySeconds", .log_lines = {kNotice20, kNotice60}, .watched = 60s},
        Timeline{.name = "UnresponsiveOtherInstance",
                 .other_instance = 4242,
                 .log_lines = {kFatal4242},
                 .box = true,
                 .exit_code = 1,
                 .watched = 20s},
        Timeline{.name = "OwnSocketIsNoOtherInstance",
                 .other_instance = kOwnPid,
                 .log_lines = {kNotice20, kNotice60},
                 .watched = 60s},
        Timeline{.name = "WindowAppearsWhileTheBoxIsOpen",
                 .other_instance = 4242,
                 .window_while_box_open = true,
                 .log_lines = {kFatal4242},
                 .box = true,
                 .watched = 20s}),
    [](::testing::TestParamInfo<Timeline> const& info) { return std::string(info.param.name); });

TEST_F(StartupWatchdogTest, TheFatalBoxNamesTheOtherProcess) {
  StartupWatchdogOptions options;
  options.clock = &clock;
  options.main_window_created = [] { return false; };
  options.find_other_instance = [] { return std::optional<std::uint32_t>(4242); };
  options.exit_process = [](int) {};
  startup_watchdog(options);

  ASSERT_EQ(sandbox.boxes().size(), 1u);
  EXPECT_EQ(sandbox.boxes()[0].title, "Orvendale 启动失败");
  // The text consists of the headline, the explanation and the path of the log, with blank lines
  // between them.
  EXPECT_EQ(sandbox.boxes()[0].message,
            "Orvendale 已在运行但没有响应\n\n" + unresponsive_instance_message(4242) + "\n\n诊断日志：" +
                sandbox.state_log_file().string());
  EXPECT_TRUE(sandbox.boxes()[0].is_error);
}

TEST_F(StartupWatchdogTest, AThreadHeldUpPastSixtySecondsWritesBothNotices) {
  StartupWatchdogOptions options;
  options.clock = &clock;
  auto const start = clock.steady_now();
  options.main_window_created = [&] {
    // Polls of 250 ms land on 10 s exactly, and after the jump the difference is no longer 10 s,
    // so this happens once.
    if (clock.steady_now() - start == 10s) {
      clock.advance(55s);  // the pass after 10 s finds 65 s gone
    }
    return false;
  };
  options.find_other_instance = [] { return std::nullopt; };
  startup_watchdog(options);
  // Both limits have passed by the same check, yet the 20 s notice is still written, and before
  // the 60 s one.
  EXPECT_EQ(log_entries(), (std::vector<std::string>{kNotice20, kNotice60}));
  EXPECT_EQ(clock.steady_now() - start, 65s);
}

}  // namespace
}  // namespace orv
