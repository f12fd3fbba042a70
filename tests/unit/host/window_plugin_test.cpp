/*
 * Checks that a page can close its own window and no other, by sending commands through a
 * CommandRouter to the window plugin of a HeadlessApp. A helper posts a command to the IPC thread,
 * waits for its answer through a promise, then lets the IPC thread and the app's main-thread work
 * run out. The cases share one app, so a window closed by one case is missing for the next.
 */
#include "host/window_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "context/app_context.h"
#include "host/command_router.h"
#include "host/headless_app.h"

namespace orv {
namespace {

// Its text is in no expected answer, so a call that ended up here instead of in the plugin would
// fail its case.
class NoCommands : public CommandHandler {
 public:
  void handle(CommandRequest, CommandReply reply) override { reply(fail("not here")); }
};

// The page of `window` asks through the router, as a page's call reaches the plugin.
TEST(WindowPlugin, ClosesOnlyTheWindowWhosePageAsks) {
  HeadlessApp app;
  for (std::string label : {"main", "task-1", "task-2"}) {
    WindowOptions options;
    options.label = label;
    options.url = "index.html";
    ASSERT_TRUE(app.create_window(options));
  }
  AppContext context;
  std::vector<std::string> arguments{"orvendale"};
  std::filesystem::path working_directory = "/";
  auto plugin = window_plugin();
  ASSERT_TRUE(plugin->initialize(PluginInit{app, context, arguments, working_directory}));
  // The router gets a raw pointer, so `plugin` is declared first and outlives it.
  CommandRouter router({plugin.get()}, std::make_shared<NoCommands>(), {"app://localhost"});
  // On the IPC thread, where the router takes pages' calls.
  IpcThread& ipc = IpcThread::start();
  auto call = [&](std::string window, std::string command, Json args = Json::object()) -> Result<Json> {
    // Shared, so a reply that comes after the wait below has timed out still finds a live promise.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto arrived = answer->get_future();
    CommandRequest request{"plugin:window|" + command, std::move(args), std::move(window), "app://localhost"};
    ipc.post([&router, answer, request = std::move(request)]() mutable {
      router.route(std::move(request), [answer](Result<Json> result) { answer->set_value(std::move(result)); });
    });
    if (arrived.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return fail("no answer");
    }
    // The window closes after the answer has gone: the call's job and the work it posted end before the next.
    auto drained = std::make_shared<std::promise<void>>();
    ipc.post([drained] { drained->set_value(); });
    // One deadline covers both waits. The IPC thread goes first, because the routed call may still
    // be handing work to the main thread.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (drained->get_future().wait_until(deadline) != std::future_status::ready ||
        !app.finish_main_thread_work(deadline)) {
      return fail("the call's work did not end");
    }
    return arrived.get();
  };

  struct Case {
    std::string window;
    std::string command;
    Json args;
    Result<Json> answer;
  };
  // The order matters: `task-2` closes without a label, which means the calling window, and the
  // same call then finds no window.
  std::vector<Case> const cases = {
      {"task-1", "close", Json{{"label", "main"}}, fail("window `main` is not the calling window")},
      {"task-1", "close", Json{{"label", 7}}, fail("invalid args `label` for command `close`: invalid type: expected a string")},
      {"task-1", "minimize", Json::object(), fail("Command minimize not found")},
      {"task-1", "close", Json{{"label", "task-1"}}, Json(nullptr)},
      {"task-2", "close", Json::object(), Json(nullptr)},
      {"task-2", "close", Json::object(), fail("window not found: task-2")},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(call(c.window, c.command, c.args), c.answer) << c.window << " " << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_FALSE(app.has_window("task-1"));
  EXPECT_FALSE(app.has_window("task-2"));
}

}  // namespace
}  // namespace orv
