/*
 * Checks how start-up failures and panics reach the user: a line in the start-up log, a line on
 * standard error and a message box. The sandbox collects the boxes and the log text, so nothing
 * appears on screen and both can be compared exactly. A panic passes through the log, the
 * previously installed hook and the box in that order, and a panic raised during a report goes to
 * the previous hook alone. The last test sends exceptions from a command and a pool thread along
 * the same path.
 */
#include "shell/fatal_errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/headless_app.h"
#include "dispatch/command_dispatcher.h"
#include "shell/message_box.h"
#include "support/thread_pool.h"
#include "shell/panic_hook.h"
#include "tests/support/startup_diagnostics_sandbox.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

class FatalErrorsTest : public ::testing::Test {
 protected:
  testing::StartupDiagnosticsSandbox sandbox;

  // The ending of each box whose log line could be written. It is built from the sandbox's path,
  // which is not known in advance.
  std::string hint() const { return "\n\n诊断日志：" + sandbox.state_log_file().string(); }
  // Every folder of the log made impossible: a file where the fixed folder must go.
  void make_log_unwritable() {
    // A regular file now stands where a folder is needed, so creating logs below it must fail. A
    // failed ASSERT leaves just this helper; the calling test would carry on.
    ASSERT_TRUE(write_file(sandbox.root() / "blocked", ""));
    set_startup_log_dir(sandbox.root() / "blocked" / "logs");
  }
};

TEST_F(FatalErrorsTest, EveryBoxIsFirstOneLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  show_message_box("内置技能未能全部更新", "a\nb", false);
  // The line feed inside the message is passed on as it is, so standard error can show more than
  // one physical line for a box.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orvendale] 内置技能未能全部更新: a\nb\n");
  ASSERT_EQ(sandbox.boxes().size(), 1u);
  EXPECT_EQ(sandbox.boxes()[0].title, "内置技能未能全部更新");
  EXPECT_EQ(sandbox.boxes()[0].message, "a\nb");
  EXPECT_FALSE(sandbox.boxes()[0].is_error);
}

// The same two texts are joined differently: by a blank line in the box and on standard error, by
// a full-width colon in the log, where an entry has to stay on one line.
TEST_F(FatalErrorsTest, FatalErrorIsLoggedAndShownWithTheLogPath) {
  ::testing::internal::CaptureStderr();
  report_fatal_startup_error("校验更新配置失败", "正式更新源配置缺失或不唯一");
  std::string box_text = "校验更新配置失败\n\n正式更新源配置缺失或不唯一" + hint();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orvendale] Orvendale 启动失败: " + box_text + "\n");

  // The time can be part of the expected text only because the clock is fixed for these tests.
  EXPECT_EQ(sandbox.log_text(), "2025-01-02T03:04:05Z [fatal] 校验更新配置失败：正式更新源配置缺失或不唯一\n");
  ASSERT_EQ(sandbox.boxes().size(), 1u);
  EXPECT_EQ(sandbox.boxes()[0].title, "Orvendale 启动失败");
  EXPECT_EQ(sandbox.boxes()[0].message, box_text);
  EXPECT_TRUE(sandbox.boxes()[0].is_error);
}

// Failing to write the log must not stop the box, which is then the user's main source of
// information. The hint about the log path is replaced, since it would point to a file that was
// not written.
TEST_F(FatalErrorsTest, BoxesCarryTheFailureHintWhenTheLogCannotBeWritten) {
  make_log_unwritable();
  std::string const failure_hint =
      "\n\n诊断日志写入失败：请确认系统临时目录可写，并检查是否有残留的 Orvendale 进程。";
  report_fatal_startup_error("主窗口未注册", "创建后无法按标签 main 取回主窗口");
  // A null previous hook is accepted and skipped.
  panic_hook(PanicInfo{"src/a.cpp", 3, 9, "boom"}, nullptr);
  ASSERT_EQ(sandbox.boxes().size(), 2u);
  EXPECT_EQ(sandbox.boxes()[0].message, "主窗口未注册\n\n创建后无法按标签 main 取回主窗口" + failure_hint);
  EXPECT_EQ(sandbox.boxes()[1].message, "src/a.cpp:3:9\nboom" + failure_hint);
}

// Adds a previous hook that records its calls, so a test can tell panics that were fully reported
// from those that were merely passed on.
class PanicHookTest : public FatalErrorsTest {
 protected:
  std::vector<PanicInfo> previous_calls;
  // Captures the fixture by pointer, so a hook built from it must not stay installed after the
  // test has ended.
  PanicHook previous = [this](PanicInfo const& info) { previous_calls.push_back(info); };
};

TEST_F(PanicHookTest, LogsThenCallsThePreviousHookThenShowsTheBox) {
  std::vector<std::string> order;
  // Reads the log at the moment it is called: "log 1" means that the line had already been
  // written. Logging first keeps the record even if the previous hook or the box never returns.
  PanicHook hook = make_panic_hook([&](PanicInfo const&) {
    order.push_back("previous, log " + std::to_string(!sandbox.log_text().empty()));
  });
  sandbox.on_box = [&](MessageBoxRequest const&) { order.push_back("box"); };
  hook(PanicInfo{"src/shell/run.cpp", 12, 5, "index out of range"});

  EXPECT_EQ(order, (std::vector<std::string>{"previous, log 1", "box"}));
  EXPECT_EQ(sandbox.log_text(), "2025-01-02T03:04:05Z [panic] src/shell/run.cpp:12:5 index out of range\n");
  ASSERT_EQ(sandbox.boxes().size(), 1u);
  EXPECT_EQ(sandbox.boxes()[0].title, "Orvendale 内部错误");
  EXPECT_EQ(sandbox.boxes()[0].message, "src/shell/run.cpp:12:5\nindex out of range" + hint());
  EXPECT_TRUE(sandbox.boxes()[0].is_error);
}

TEST_F(PanicHookTest, APayloadThatIsNotTextIsNamedSo) {
  // An int carries neither a message nor a location, so the report uses a fixed text and
  // <unknown>:0:0.
  panic_hook(panic_info_from(std::make_exception_ptr(42)), previous);
  EXPECT_EQ(sandbox.log_text(), "2025-01-02T03:04:05Z [panic] <unknown>:0:0 非文本 panic 载荷\n");
  EXPECT_EQ(sandbox.boxes().at(0).message, "<unknown>:0:0\n非文本 panic 载荷" + hint());
}

// Without this rule a panic raised while a box is open would open another box, and could go on
// doing so without end.
TEST_F(PanicHookTest, PanicsDuringAReportOnlyReachThePreviousHook) {
  PanicInfo const first{"a.cpp", 1, 1, "first"};
  PanicInfo const same_thread{"b.cpp", 2, 2, "while the box is open"};
  PanicInfo const other_thread{"c.cpp", 3, 3, "from another thread"};
  sandbox.on_box = [&](MessageBoxRequest const&) {
    panic_hook(same_thread, previous);
    // The join keeps the first report open until the other thread's call has returned. It also
    // means that the hook must not wait for the running report, or both threads would block each
    // other.
    std::thread([&] { panic_hook(other_thread, previous); }).join();
  };
  panic_hook(first, previous);

  ASSERT_EQ(previous_calls.size(), 3u);
  EXPECT_EQ(previous_calls[0].message, "first");
  EXPECT_EQ(previous_calls[1].message, "while the box is open");
  EXPECT_EQ(previous_calls[2].message, "from another thread");
  EXPECT_EQ(sandbox.boxes().size(), 1u);
  // The two nested panics left no line in the log either.
  EXPECT_EQ(sandbox.log_text(), "2025-01-02T03:04:05Z [panic] a.cpp:1:1 first\n");

  // Once the first report is done, the next panic is reported in full again.
  sandbox.on_box = nullptr;
  // The callback had to be cleared first, or this report would raise the nested panics again.
  panic_hook(PanicInfo{"d.cpp", 4, 4, "later"}, previous);
  EXPECT_EQ(sandbox.boxes().size(), 2u);
  EXPECT_TRUE(sandbox.log_text().ends_with("[panic] d.cpp:4:4 later\n"));
}

// The request travels as command line arguments, so line breaks, quotes and a message part that
// looks like an option must come through unchanged.
TEST(MessageBoxMode, ArgumentsRoundTripAndOtherCommandLinesAreNotTheMode) {
  for (bool is_error : {true, false}) {
    MessageBoxRequest request{"Orvendale 内部错误", "x.cpp:1:2\n--flag \"quoted\"", is_error};
    std::vector<std::string> arguments = message_box_mode_arguments(request);
    std::vector<char const*> argv{"/usr/bin/orvendale"};
    // Iterates by reference because argv keeps pointers into these strings; pointers into copies
    // would dangle after each round.
    for (auto const& argument : arguments) {
      argv.push_back(argument.c_str());
    }
    // This argv has no null pointer at its end, so the parser has to rely on the count.
    auto parsed = parse_message_box_mode(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->title, request.title);
    EXPECT_EQ(parsed->message, request.message);
    EXPECT_EQ(parsed->is_error, is_error);
  }
  // An ordinary start, a project path, an unknown kind and a missing message. Each must leave the
  // program to start normally.
  std::vector<std::vector<char const*>> const others = {
      {"orvendale"},
      {"orvendale", "/home/u/project"},
      {"orvendale", "--orvendale-message-box", "info", "t", "m"},
      {"orvendale", "--orvendale-message-box", "error", "t"},
  };
  for (auto const& argv : others) {
    EXPECT_FALSE(parse_message_box_mode(static_cast<int>(argv.size()), argv.data())) << argv.size();
  }
}

TEST(MessageBoxDefault, WithoutADisplayOnlyTheStandardErrorLineIsLeft) {
  MessageBoxPresenter before = set_message_box_presenter({});
  // The values are copied before the variables are removed, because the pointers from getenv need
  // not stay valid after that.
  std::optional<std::string> display, wayland;
  if (char const* value = std::getenv("DISPLAY")) display = value;
  if (char const* value = std::getenv("WAYLAND_DISPLAY")) wayland = value;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  ::testing::internal::CaptureStderr();
  show_message_box("t", "m", true);  // returns at once: no box to wait for
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[orvendale] t: m\n");

  // A variable that was not set before stays unset, so later tests see the environment they would
  // have had.
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  if (wayland) ::setenv("WAYLAND_DISPLAY", wayland->c_str(), 1);
  set_message_box_presenter(before);
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Bugs away from the main thread reach the program's panic hook: one "panic" line each in the start-up log.
TEST_F(PanicHookTest, ACommandThatThrowsAndAPoolJobThatThrowsEachLeaveOnePanicLine) {
  set_panic_hook(make_panic_hook(previous));
  // Atomic because the second box is counted on a pool thread while this thread reads the number.
  std::atomic<int> boxes_shown = 0;
  sandbox.on_box = [&](MessageBoxRequest const&) { ++boxes_shown; };

  DispatcherOptions options;  // no on_panic: the program's own setting
  options.handlers.set("goal_get", [](CommandCall&) -> Result<Json> { throw std::runtime_error("broken goal"); });
  // Runs the command on the calling thread, so the reply and the first panic report are complete
  // when handle returns.
  options.executor = [](std::function<void()> task) { task(); };
  HeadlessApp app;
  CommandDispatcher dispatcher(app, std::move(options));
  std::optional<Result<Json>> reply;
  dispatcher.handle(CommandRequest{"goal_get", Json::object(), "main", "app://localhost"},
                    [&](Result<Json> result) { reply = std::move(result); });
  // The caller still gets an answer: the exception becomes an error reply and does not leave the
  // dispatcher.
  EXPECT_EQ(reply, Result<Json>(fail("command goal_get panicked: broken goal")));

  // Posted after the first report has ended. A panic during that report would reach the previous
  // hook alone and leave no line in the log.
  WorkerPool::shared().post([] { throw std::logic_error("worker invariant"); });
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The box is the last step of a report, so a count of two means that both log lines and both
  // calls of the previous hook are done. The deadline turns a report that never comes into failed
  // checks instead of a hanging test.
  while (boxes_shown < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The installed hook refers to this fixture through previous, so it is removed before the
  // fixture goes away.
  set_panic_hook(nullptr);

  EXPECT_EQ(sandbox.log_text(),
            "2025-01-02T03:04:05Z [panic] <unknown>:0:0 command goal_get panicked: broken goal\n"
            "2025-01-02T03:04:05Z [panic] <unknown>:0:0 panic in worker pool job: worker invariant\n");
  EXPECT_EQ(previous_calls.size(), 2u);
}

}  // namespace
}  // namespace orv
