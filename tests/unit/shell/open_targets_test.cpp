/*
 * Checks how command-line arguments become folders to open, and how they wait for or reach the
 * main window's page. Targets that arrive before the page's first pull are queued and also
 * returned for emitting; a pull empties the queue and marks the page as ready, after which targets
 * are emitted without being queued, until a new page load resets that. The tests work on a real
 * folder tree, because parsing depends on what exists on disk. The later fixture shares one queue
 * between the test and a headless app and calls the entry points on that app's main thread.
 */
#include "shell/open_targets.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/headless_app.h"
#include "shell/run_events.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

WindowOptions window_labelled(std::string label) {
  WindowOptions options;
  options.label = std::move(label);
  return options;
}

// root/work/{docs/, sub dir/, a.txt}, root/link -> work/docs
class OpenTargetsTest : public ::testing::Test {
 protected:
  OpenTargetsTest() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string pattern = (fs::temp_directory_path() / "open-targets-XXXXXX").string();
    // Parsing returns existing folders with links resolved, so the expected paths must start from
    // a resolved root as well; otherwise a temporary folder reached through a link would break the
    // comparisons.
    root = fs::canonical(mkdtemp(pattern.data()));
    work = root / "work";
    fs::create_directories(work / "docs");
    fs::create_directories(work / "sub dir");
    std::ofstream(work / "a.txt") << "a";
    std::ofstream(work / "sub dir" / "b.txt") << "b";
    fs::create_directory_symlink(work / "docs", root / "link");
  }
  // The link inside the tree is removed as a link and not followed.
  ~OpenTargetsTest() override { fs::remove_all(root); }

  // Distinct folders that exist, for the queue limit.
  std::vector<std::string> folders(int count) {
    // The first element is the program's own name, which is no target, so folders(9) returns ten
    // strings with the targets at indexes 1 to 9.
    std::vector<std::string> arguments{"/usr/bin/orvendale"};
    for (int i = 0; i < count; ++i) {
      fs::create_directories(root / fmt::format("f{}", i));
      arguments.push_back((root / fmt::format("f{}", i)).string());
    }
    return arguments;
  }

  fs::path root;
  fs::path work;
};

TEST_F(OpenTargetsTest, ParseTable) {
  std::string const w = work.string();
  std::string const file_url = "file://" + w;
  struct Case {
    std::string argument;
    std::optional<std::string> target;
  };
  // An existing folder comes back resolved, a file gives the folder it is in, and a missing path
  // is kept as joined, hence "/./missing". Arguments are trimmed before the test for a leading
  // dash. A file URL may name no host or localhost, in upper or lower case. Its dot segments are
  // folded even when escaped and even through the missing "x". Its query and fragment are dropped.
  // Escapes that decode to invalid UTF-8 or to NUL reject the URL, while a bad byte in a plain
  // path becomes the replacement character.
  Case const cases[] = {
      // not targets
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xE3\x80\x80\t", std::nullopt},  // ideographic space
      {"--verbose", std::nullopt},
      {"-x", std::nullopt},
      {"  -x", std::nullopt},
      {"https://example.com/work", std::nullopt},
      {"myapp://open/work", std::nullopt},
      {"file://fileserver/share/work", std::nullopt},
      {"file://example.com" + w, std::nullopt},
      {file_url + "/%FF", std::nullopt},
      {file_url + "/a%00b", std::nullopt},
      // paths, relative to the base folder
      {"docs", w + "/docs"},
      {"  docs\t", w + "/docs"},
      {"./docs/", w + "/docs"},
      {"missing", w + "/missing"},
      {"./missing", w + "/./missing"},
      {"a.txt", w},
      {"mailto:someone", w + "/mailto:someone"},  // a URL without "://" reads as a path
      {"../link", w + "/docs"},
      {(root / "link").string(), w + "/docs"},
      {w + "/docs", w + "/docs"},
      {"\xFF", w + "/\xEF\xBF\xBD"},
      // file URLs
      {file_url + "/a.txt", w},
      {"file://localhost" + w + "/a.txt", w},
      {"FILE://LocalHost" + w + "/docs", w + "/docs"},
      {"file:" + w + "/docs", w + "/docs"},
      {file_url + "/sub%20dir/b.txt", w + "/sub dir"},
      {file_url + "/docs?view=1#top", w + "/docs"},
      {file_url + "/x/../docs", w + "/docs"},
      {file_url + "/x/%2e%2E/docs/%2e", w + "/docs"},
      {file_url + "/nothing%20here", w + "/nothing here"},
      {file_url + "/100%ZZ", w + "/100%ZZ"},  // a '%' that starts no escape stays as it is
      {"file://" + w + "/caf%C3%A9", w + "/caf\xC3\xA9"},
      {"file://localhost", "/"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(parse_open_target(c.argument, work), c.target) << '"' << c.argument << '"';
  }
}

TEST_F(OpenTargetsTest, QueueBeforeTheFirstPull) {
  PendingOpenTargets state;
  std::vector<std::string> only_program{"/usr/bin/orvendale"};
  EXPECT_TRUE(enqueue_open_targets(state, only_program, work).empty());

  // Five arguments give two targets: the program's name and the flag drop out, "docs" and its
  // absolute path are the same folder, and a.txt stands for the folder it is in.
  std::vector<std::string> twice{"/usr/bin/orvendale", "docs", (work / "docs").string(), "--flag", "a.txt"};
  EXPECT_EQ(enqueue_open_targets(state, twice, work), (std::vector<std::string>{(work / "docs").string(), work.string()}));
  // Already queued: neither queued nor emitted again.
  std::vector<std::string> again{"/usr/bin/orvendale", "docs"};
  EXPECT_TRUE(enqueue_open_targets(state, again, work).empty());

  // The queue keeps the order of arrival, and the pull empties it, so the next one returns
  // nothing.
  EXPECT_EQ(take_pending_open_targets(state), (std::vector<std::string>{(work / "docs").string(), work.string()}));
  EXPECT_TRUE(take_pending_open_targets(state).empty());
}

TEST_F(OpenTargetsTest, NineTargetsQueueEightAndReportTheNinth) {
  PendingOpenTargets state;
  auto arguments = folders(9);
  ::testing::internal::CaptureStderr();
  auto emitted = enqueue_open_targets(state, arguments, work);
  auto errors = ::testing::internal::GetCapturedStderr();

  // Indexes 1 to 8, since the end of the range is exclusive.
  std::vector<std::string> first_eight(arguments.begin() + 1, arguments.begin() + 9);
  // A target that finds the queue full is not emitted either, so the ninth is dropped altogether
  // and just named on stderr.
  EXPECT_EQ(emitted, first_eight);
  EXPECT_EQ(errors, "external open target queue is full, queueing skipped: " + arguments[9] + "\n");
  EXPECT_EQ(take_pending_open_targets(state), first_eight);
}

TEST_F(OpenTargetsTest, AfterThePullTargetsAreOnlyEmitted) {
  PendingOpenTargets state;
  // A pull marks the page as ready even when the queue is empty.
  take_pending_open_targets(state);
  auto arguments = folders(10);
  // This repeats the first folder at index 11. The expected range ends before it, so ten targets
  // are returned: repeats within one call are still dropped, while the limit of eight does not
  // apply once nothing is queued.
  arguments.push_back(arguments[1]);
  ::testing::internal::CaptureStderr();
  auto emitted = enqueue_open_targets(state, arguments, work);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(emitted, std::vector<std::string>(arguments.begin() + 1, arguments.begin() + 11));
  EXPECT_TRUE(take_pending_open_targets(state).empty());

  // A new page in the main window: targets wait for its first pull again.
  reset_frontend_ready(state);
  std::vector<std::string> late{"/usr/bin/orvendale", "docs"};
  // After the reset the target is returned for emitting and queued as well, as before the first
  // pull.
  EXPECT_EQ(enqueue_open_targets(state, late, work), std::vector<std::string>{(work / "docs").string()});
  EXPECT_EQ(take_pending_open_targets(state), std::vector<std::string>{(work / "docs").string()});
}

TEST_F(OpenTargetsTest, PoisonedLockIsUsedAsItIs) {
  PendingOpenTargets state;
  state.data.lock_ignoring_poison()->queue = {"/kept"};
  state.data.poison_for_testing();
  std::vector<std::string> arguments{"/usr/bin/orvendale", "docs"};
  enqueue_open_targets(state, arguments, work);
  // The entry from before the poisoning comes first, so the queue is neither cleared nor refused
  // because of it.
  EXPECT_EQ(take_pending_open_targets(state), (std::vector<std::string>{"/kept", (work / "docs").string()}));
}

class SecondInstanceTest : public OpenTargetsTest {
 protected:
  SecondInstanceTest() {
    // The app gets the same object that the tests hold, so a test can pull from it as the page
    // would. Members are initialised before this body runs, so targets is already set although it
    // is declared last.
    app.state().manage(targets);
    EXPECT_TRUE(app.create_window(window_labelled("main")));
  }
  std::vector<HeadlessApp::EmittedEvent> events() const { return app.events(); }
  // As the host delivers them: on the main thread.
  void hand_over(std::span<std::string const> arguments, std::string_view working_folder) {
    // The lambda refers to the caller's arguments and the tests look at the results right
    // afterwards, so on_main_thread has to finish the work before it returns.
    app.on_main_thread([&] { handle_second_instance(app, arguments, working_folder); });
  }
  void main_page_load_started() {
    app.on_main_thread([&] { on_main_page_load_started(app); });
  }

  HeadlessApp app;
  std::shared_ptr<PendingOpenTargets> targets = std::make_shared<PendingOpenTargets>();
};

TEST_F(SecondInstanceTest, HandOverWithoutTargetsOnlyBringsTheWindowForward) {
  std::vector<std::string> arguments{"/usr/bin/orvendale", "--verbose", "https://example.com"};
  hand_over(arguments, work.string());
  // No event is sent at all, not even one with an empty list.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(app.focus_count("main"), 1);
}

TEST_F(SecondInstanceTest, TargetBeforeTheFirstPullArrivesTwice) {
  std::vector<std::string> arguments{"/usr/bin/orvendale", "docs"};
  hand_over(arguments, work.string());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "app://open-targets");
  EXPECT_EQ(events()[0].payload, Json({(work / "docs").string()}));
  // The same folder came with the event and again with the pull, so a page that listens before it
  // pulls sees it twice.
  EXPECT_EQ(take_pending_open_targets(*targets), std::vector<std::string>{(work / "docs").string()});
  EXPECT_EQ(app.focus_count("main"), 1);

  // After the pull the same hand-over is emitted again, and never queued.
  hand_over(arguments, work.string());
  // The count runs over both hand-overs: one event each.
  EXPECT_EQ(events().size(), 2u);
  EXPECT_TRUE(take_pending_open_targets(*targets).empty());
}

TEST_F(SecondInstanceTest, EmptyWorkingFolderResolvesAgainstOurOwn) {
  std::vector<std::string> arguments{"/usr/bin/orvendale", "no-such-folder-for-open-targets"};
  hand_over(arguments, "");
  ASSERT_EQ(events().size(), 1u);
  // The folder name must not exist: a missing path is returned as joined, which shows the base
  // folder that was used.
  EXPECT_EQ(events()[0].payload, Json({(fs::current_path() / "no-such-folder-for-open-targets").string()}));
}

TEST_F(SecondInstanceTest, MainPageReloadQueuesUntilTheNewPagePulls) {
  // This first pull makes the page ready. Without the page load that follows, the target would be
  // emitted and not queued, and the last pull would be empty.
  take_pending_open_targets(*targets);
  main_page_load_started();
  std::vector<std::string> arguments{"/usr/bin/orvendale", "docs"};
  hand_over(arguments, work.string());
  EXPECT_EQ(take_pending_open_targets(*targets), std::vector<std::string>{(work / "docs").string()});
}

TEST_F(SecondInstanceTest, LaunchArgumentsAreQueuedWithoutAnEvent) {
  std::vector<std::string> arguments{"/usr/bin/orvendale", work.string()};
  queue_launch_open_targets(*targets, arguments);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(take_pending_open_targets(*targets), std::vector<std::string>{work.string()});
}

TEST(RunEvents, ReadyFocusesTheMainWindowAndNothingElseActs) {
  HeadlessApp app;
  app.on_main_thread([&] { on_run_event(app, {RunEventKind::Ready}); });  // no main window: nothing happens
  ASSERT_TRUE(app.create_window(window_labelled("main")));
  ASSERT_TRUE(app.create_window(window_labelled("task-1")));
  app.on_main_thread([&] { on_run_event(app, {RunEventKind::ExitRequested}); });
  app.on_main_thread([&] { on_run_event(app, {RunEventKind::Exit, 0}); });
  // Neither exit event touches the focus, so the one counted below comes from Ready.
  EXPECT_EQ(app.focus_count("main"), 0);
  app.on_main_thread([&] { on_run_event(app, {RunEventKind::Ready}); });
  EXPECT_EQ(app.focus_count("main"), 1);
  EXPECT_EQ(app.focus_count("task-1"), 0);
  // Passing on ExitRequested and Exit must not make the handler ask the app to exit itself.
  EXPECT_FALSE(app.exit_code());
}

}  // namespace
}  // namespace orv
