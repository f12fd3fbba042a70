// The shell's main-thread entry points, called from another thread of a headless app, fail their check
// before they act; called as the host calls them, on the main thread, they pass it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "host/headless_app.h"
#include "shell/open_targets.h"
#include "shell/run_events.h"
#include "shell/setup_app.h"
#include "support/panic.h"

namespace orv {
namespace {

#ifndef NDEBUG
// An app with a main window whose page has pulled its open targets, so a hand-over would emit.
void prepare_main_thread_entry_app(HeadlessApp& app) {
  auto targets = std::make_shared<PendingOpenTargets>();
  app.state().manage(targets);
  WindowOptions main_window;
  main_window.label = "main";
  ASSERT_TRUE(app.create_window(main_window));
  (void)take_pending_open_targets(*targets);
}

struct MainThreadEntry {
  char const* name;
  std::function<void(HeadlessApp&)> call;
};

TEST(MainThreadEntries, CalledFromAnotherThreadTheyPanicBeforeActing) {
  std::vector<std::string> const hand_over{"/usr/bin/orvendale", "."};
  AppConfig const config = generate_context().config;
  std::vector<MainThreadEntry> const entries{
      {"setup_app", [&](HeadlessApp& app) { (void)setup_app(app, config, SetupOptions{}); }},
      {"on_run_event", [](HeadlessApp& app) { on_run_event(app, RunEvent{RunEventKind::Ready}); }},
      {"handle_second_instance", [&](HeadlessApp& app) { handle_second_instance(app, hand_over, "/"); }},
      {"on_main_page_load_started", [](HeadlessApp& app) { on_main_page_load_started(app); }},
  };
  for (MainThreadEntry const& entry : entries) {
    SCOPED_TRACE(entry.name);
    HeadlessApp app;
    prepare_main_thread_entry_app(app);

    try {
      entry.call(app);
      ADD_FAILURE() << "no panic on the test's own thread";
    } catch (PanicError const& error) {
      EXPECT_NE(std::string(error.what()).find("must run on the main thread"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(entry.name), std::string::npos) << error.what();
    }
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(app.focus_count("main"), 0);
  }
}

TEST(MainThreadEntries, OnTheMainThreadTheyPassTheirCheck) {
  std::vector<std::string> const hand_over{"/usr/bin/orvendale", "."};
  HeadlessApp app;
  prepare_main_thread_entry_app(app);
  app.on_main_thread([&] {
    on_main_page_load_started(app);
    handle_second_instance(app, hand_over, "/");
    on_run_event(app, RunEvent{RunEventKind::Ready});
  });
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.focus_count("main"), 2);
}
#endif

}  // namespace
}  // namespace orv
