/*
 * Checks how the web runtime's version text is read, compared and put into messages, and how the
 * main window is created from the configured entries. The version tests call the helpers directly
 * with tables of texts. The creation tests run create_main_window against a scripted factory that
 * records its calls in order, with report callbacks that write into a plain record. A test sets
 * the outcomes, runs the creation once, then compares the recorded calls, log lines, message boxes
 * and marks. Message texts are compared in full, so changed wording in the shell code fails here
 * too.
 */
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <deque>

namespace orv {
namespace {

// A success reads as the empty string, so comparing this with an expected message also fails when
// the call unexpectedly succeeded.
std::string error_of(Result<std::string> const& result) { return result ? std::string() : result.error(); }

TEST(RuntimeVersion, MajorNumberParsing) {
  struct Case {
    char const* text;
    std::optional<std::uint32_t> major;
  };
  // The text before the first dot is trimmed and may carry one plus sign, so " 7 .3" gives 7,
  // while the inner blank of "1 2.0" makes it unreadable. The number must fit 32 bits: 4294967295
  // is the largest accepted, and 4294967296 gives nothing instead of wrapping to 0.
  Case const cases[] = {
      {"110.0.1587.69", 110u}, {"111.0.1661.41", 111u}, {"109", 109u},        {"+109.5", 109u},
      {" 100.1", 100u},        {"2.50.6\n", 2u},        {"abc", std::nullopt}, {"-5.1", std::nullopt},
      {"4294967296.0", std::nullopt}, {"4294967295", 4294967295u}, {"", std::nullopt}, {"+", std::nullopt},
      {"++1", std::nullopt},   {"1 2.0", std::nullopt}, {" 7 .3", 7u},         {".5", std::nullopt},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(parse_version_major(c.text), c.major) << '"' << c.text << '"';
  }
}

// Parts compare as whole numbers, not as decimals: " 2.4.1" is older than 2.40 because 4 < 40. A
// lone "2" counts as older, so a missing minor ranks below 40, but a minor that is present and
// unreadable, as in "2.x", gives no warning. A higher major settles it, so 3.0 passes although its
// minor is 0.
TEST(RuntimeVersion, OlderThanTheMinimumByMajorThenMinor) {
  struct Case {
    char const* text;
    bool older;
  };
  // Against 2.40; a version that is not understood never warns.
  Case const cases[] = {
      {"2.38.2", true}, {"2.39", true},  {"1.99.0", true}, {"2", true},         {" 2.4.1", true},
      {"2.40.0", false}, {"2.50.6", false}, {"3.0", false},  {"2.x", false},       {"abc", false},
      {"-2.1", false},  {"+2.41", false},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(is_runtime_version_older(c.text, kMinimumWebRuntimeVersion), c.older) << '"' << c.text << '"';
  }
  // The major rule alone, as the design's own examples check it.
  EXPECT_TRUE(is_runtime_version_older("110.0.1587.69", RuntimeVersion{111, 0}));
  // The minimum itself is accepted: equal major and minor are not older.
  EXPECT_FALSE(is_runtime_version_older("111.0.1661.41", RuntimeVersion{111, 0}));
  EXPECT_TRUE(is_runtime_version_older("+109.5", RuntimeVersion{111, 0}));
  // One above the 32-bit range is not understood and so not older; wrapped to 0 it would have
  // produced a warning.
  EXPECT_FALSE(is_runtime_version_older("4294967296.0", RuntimeVersion{111, 0}));
}

TEST(RuntimeVersion, SearchOrderOfTheReadings) {
  using Readings = std::vector<std::optional<std::string>>;
  // A reading of exactly this length already counts as failed, and one character less is still
  // read, so the constant is an exclusive limit. The last two cases pin both sides of it.
  std::string const too_long(kMaxRuntimeVersionChars, '1');
  struct Case {
    char const* name;
    Readings readings;
    std::optional<std::string> expected;
  };
  // The explicit lengths keep the embedded NUL: "2.40\0junk" is 4 + 1 + 4 = 9 characters, and
  // without the 9 the string would end at 2.40 before the code under test saw it. The literal "\0"
  // "2.1" is split so that the digit 2 does not become part of the octal escape. A blank value
  // differs from an empty one: it stops the search and yields nothing, even though a good reading
  // follows.
  Case const cases[] = {
      {"none registered", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {"first wins", {"2.50.6", "2.38.0"}, "2.50.6"},
      {"an empty value moves on", {"", std::nullopt, "2.44.1"}, "2.44.1"},
      {"a failed read moves on", {std::nullopt, "2.42.0"}, "2.42.0"},
      {"a blank value ends the search", {"   ", "2.44.1"}, std::nullopt},
      {"kept exactly as read", {" 2.40.1 "}, " 2.40.1 "},
      {"cut at the first NUL", {std::string("2.40\0junk", 9)}, "2.40"},
      {"NUL first counts as empty", {std::string("\0" "2.1", 4), "2.46.0"}, "2.46.0"},
      {"too long fails to read", {too_long, "2.46.0"}, "2.46.0"},
      {"one shorter still reads", {too_long.substr(1)}, too_long.substr(1)},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(select_runtime_version(c.readings), c.expected) << c.name;
  }
}

TEST(RuntimeVersion, WarningAndHintTexts) {
  // The version goes into the text untrimmed, which is why the expected message has two spaces
  // before 2.38.1.
  EXPECT_EQ(runtime_version_warning(" 2.38.1", "https://example.invalid/"),
            "WebKitGTK 运行时版本过旧（当前  2.38.1，需要 2.40 或更高版本）。\n界面可能显示异常，请更新后重新启动 "
            "Orvendale：\nhttps://example.invalid/");
  // The hint has two forms: without a version it suggests that the runtime is not installed, with
  // one it names the version and suggests installing it again.
  EXPECT_EQ(web_runtime_install_hint("boom", std::nullopt, "https://example.invalid/"),
            "创建主窗口失败：boom\n\n未检测到 WebKitGTK 运行时，可能尚未安装。请安装后重新启动 "
            "Orvendale：\nhttps://example.invalid/");
  EXPECT_EQ(web_runtime_install_hint("boom", "2.50.6", "https://example.invalid/"),
            "创建主窗口失败：boom\n\n已检测到 WebKitGTK 运行时 2.50.6；若问题持续，请重新安装它：\nhttps://example.invalid/");
}

// A window factory that answers from a script and records every call.
class FakeFactory : public MainWindowFactory {
 public:
  std::vector<std::optional<std::string>> runtime_version_readings() override {
    calls.push_back("version");
    return readings;
  }
  std::optional<bool> is_compositing() override {
    calls.push_back("compositing");
    return compositing;
  }
  Status build(WindowConfig const& entry) override {
    // Label, transparency and title all go into the line, as in "build main transparent first", so
    // a test can tell a first try from an opaque retry and see which of two entries with the same
    // label was used.
    calls.push_back(std::string("build ") + entry.label + (entry.transparent ? " transparent" : " opaque") + " " +
                    entry.title);
    // An empty script means success, so a script of one failure lets a second build succeed. The
    // outcome is copied out first because pop_front destroys the front element.
    Status outcome = build_outcomes.empty() ? ok() : build_outcomes.front();
    if (!build_outcomes.empty()) {
      build_outcomes.pop_front();
    }
    return outcome;
  }
  Status step(std::string_view label, WindowStep step) override {
    // Indexed by the enum's value, so the names must stay in the order in which WindowStep
    // declares its steps.
    static constexpr char const* kNames[] = {"show", "unminimize", "focus"};
    calls.push_back(std::string(kNames[static_cast<int>(step)]) + " " + std::string(label));
    // The other two steps fail on every call, so each creation that succeeds in these tests also
    // shows that their failure does not stop it.
    if (step == WindowStep::Show) {
      return show_outcome;
    }
    return fail("not supported");  // ignored
  }

  // New enough to give no warning, so tests that do not set a reading see no log line or box from
  // the version check.
  std::vector<std::optional<std::string>> readings = {"2.50.6"};
  std::optional<bool> compositing = true;
  std::deque<Status> build_outcomes;
  Status show_outcome = ok();
  std::vector<std::string> calls;
};

struct Recorded {
  std::vector<std::string> log;
  std::vector<std::string> boxes;
  int marks = 0;
};

// The callbacks hold the record by reference, so it must outlive the returned reports.
MainWindowReports reports_into(Recorded& recorded) {
  return MainWindowReports{
      .append_startup_log = [&recorded](std::string_view tag,
                                        std::string_view message) { recorded.log.push_back(std::string(tag) + ": " + std::string(message)); },
      .show_message_box =
          [&recorded](std::string_view title, std::string_view message, bool is_error) {
            recorded.boxes.push_back(std::string(title) + (is_error ? " (error): " : " (warning): ") + std::string(message));
          },
      .mark_main_window_created = [&recorded] { ++recorded.marks; },
      .download_url = "https://example.invalid/"};
}

// The "Main" entry comes first and two entries share the label "main", so the lookup has to
// respect case and take the first match. The titles show in the recorded build lines which entry
// was taken. The second copy is made after the flag is set, so both have the same transparency.
std::vector<WindowConfig> windows_with_main(bool transparent) {
  WindowConfig other;
  other.label = "Main";
  other.title = "not this one";
  WindowConfig first;
  first.label = "main";
  first.title = "first";
  first.transparent = transparent;
  WindowConfig second = first;
  second.title = "second";
  return {other, first, second};
}

TEST(CreateMainWindow, AttemptsByTransparencyAndCompositing) {
  struct Case {
    char const* name;
    bool transparent;
    std::optional<bool> compositing;
    std::vector<Status> builds;
    std::vector<std::string> expected_builds;
    std::optional<std::string> error;
    std::vector<std::string> expected_log;
  };
  Status const broken = fail("no visual");
  Status const broken_again = fail("no display");
  // The factory's default reading is 2.50.6, so failed builds here end with the hint for an
  // installed runtime.
  std::string const hint = "\n\n已检测到 WebKitGTK 运行时 2.50.6；若问题持续，请重新安装它：\nhttps://example.invalid/";
  // An opaque retry follows a failed transparent build and nothing else. Known missing compositing
  // goes straight to one opaque build, while an unknown answer keeps the configured transparency.
  // When both attempts fail, the error names both causes, but the log has just the line written
  // before the retry.
  Case const cases[] = {
      {"transparent on a compositing screen", true, true, {}, {"build main transparent first"}, std::nullopt, {}},
      {"no compositing: one opaque build, no log line", true, false, {}, {"build main opaque first"}, std::nullopt, {}},
      {"compositing unknown: transparent as configured", true, std::nullopt, {}, {"build main transparent first"},
       std::nullopt, {}},
      {"opaque as configured", false, true, {}, {"build main opaque first"}, std::nullopt, {}},
      {"transparent fails, opaque retry succeeds", true, true, {broken, ok()},
       {"build main transparent first", "build main opaque first"}, std::nullopt,
       {"window: 透明主窗口创建失败，改为不透明重试：no visual"}},
      {"both attempts fail", true, true, {broken, broken_again},
       {"build main transparent first", "build main opaque first"},
       "创建主窗口失败：no visual；改为不透明窗口后仍然失败：no display" + hint,
       {"window: 透明主窗口创建失败，改为不透明重试：no visual"}},
      {"opaque build fails: no retry", false, true, {broken}, {"build main opaque first"},
       "创建主窗口失败：no visual" + hint, {}},
      {"no compositing and the opaque build fails: no retry", true, false, {broken}, {"build main opaque first"},
       "创建主窗口失败：no visual" + hint, {}},
  };
  for (Case const& c : cases) {
    FakeFactory factory;
    factory.compositing = c.compositing;
    factory.build_outcomes.assign(c.builds.begin(), c.builds.end());
    Recorded recorded;
    auto windows = windows_with_main(c.transparent);
    auto created = create_main_window(factory, windows, reports_into(recorded));

    // The other calls are left out here, as the next test compares the whole sequence.
    std::vector<std::string> builds;
    for (std::string const& call : factory.calls) {
      if (call.starts_with("build")) {
        builds.push_back(call);
      }
    }
    EXPECT_EQ(builds, c.expected_builds) << c.name;
    EXPECT_EQ(recorded.log, c.expected_log) << c.name;
    if (c.error) {
      EXPECT_EQ(error_of(created), *c.error) << c.name;
      EXPECT_EQ(recorded.marks, 0) << c.name;
    } else {
      EXPECT_EQ(created.value_or(""), "main") << c.name;
      EXPECT_EQ(recorded.marks, 1) << c.name;
    }
    // The configuration itself is never changed.
    EXPECT_EQ(windows[1].transparent, c.transparent) << c.name;
  }
}

TEST(CreateMainWindow, ShowsUnminimisesAndFocusesThenMarksTheWindow) {
  FakeFactory factory;
  Recorded recorded;
  auto windows = windows_with_main(true);
  ASSERT_TRUE(create_main_window(factory, windows, reports_into(recorded)));
  // Version and compositing are asked for before the build. The unminimize step fails in this
  // factory, yet focus is still tried and the window is marked.
  EXPECT_EQ(factory.calls, (std::vector<std::string>{"version", "compositing", "build main transparent first",
                                                     "show main", "unminimize main", "focus main"}));
  EXPECT_EQ(recorded.marks, 1);
  EXPECT_TRUE(recorded.boxes.empty());
}

TEST(CreateMainWindow, AFailedShowIsReportedWithoutHintAndLeavesTheFlag) {
  FakeFactory factory;
  factory.show_outcome = fail("hidden");
  Recorded recorded;
  auto windows = windows_with_main(false);
  auto created = create_main_window(factory, windows, reports_into(recorded));
  // The window was built, so the runtime works and the message carries no installation hint,
  // unlike that of a failed build.
  EXPECT_EQ(error_of(created), "显示主窗口失败：hidden");
  EXPECT_EQ(recorded.marks, 0);
  EXPECT_TRUE(recorded.log.empty());
}

TEST(CreateMainWindow, WithoutAMainEntryNothingIsDone) {
  FakeFactory factory;
  Recorded recorded;
  WindowConfig capitalised;
  capitalised.label = "Main";
  std::vector<WindowConfig> windows = {capitalised};
  auto created = create_main_window(factory, windows, reports_into(recorded));
  EXPECT_EQ(error_of(created), "app_context.cpp 缺少标签为 main 的窗口配置");
  // The entry is looked up before anything else, so not even the version is read.
  EXPECT_TRUE(factory.calls.empty());
}

TEST(CreateMainWindow, AnOldRuntimeIsLoggedAndShownAndTheStartGoesOn) {
  FakeFactory factory;
  // The first source has no value, so the search goes on to the second one and finds a version
  // below 2.40.
  factory.readings = {std::nullopt, "2.38.1"};
  Recorded recorded;
  auto windows = windows_with_main(true);
  ASSERT_TRUE(create_main_window(factory, windows, reports_into(recorded)));
  std::string const warning = runtime_version_warning("2.38.1", "https://example.invalid/");
  EXPECT_EQ(recorded.log, (std::vector<std::string>{"webview2: " + warning}));
  // The box is raised with the error flag set although the creation carries on and succeeds.
  EXPECT_EQ(recorded.boxes, (std::vector<std::string>{"Orvendale 运行环境检查 (error): " + warning}));
  EXPECT_EQ(recorded.marks, 1);
}

TEST(CreateMainWindow, TheHintReportsAMissingRuntime) {
  FakeFactory factory;
  // No version at all is not treated as an old one: no box appears and the build is still tried.
  // The missing runtime is mentioned once that build fails.
  factory.readings = {std::nullopt};
  factory.build_outcomes = {fail("no web process")};
  Recorded recorded;
  auto windows = windows_with_main(false);
  auto created = create_main_window(factory, windows, reports_into(recorded));
  EXPECT_EQ(error_of(created),
            "创建主窗口失败：no web process\n\n未检测到 WebKitGTK 运行时，可能尚未安装。请安装后重新启动 "
            "Orvendale：\nhttps://example.invalid/");
  EXPECT_TRUE(recorded.boxes.empty());
}

}  // namespace
}  // namespace orv
