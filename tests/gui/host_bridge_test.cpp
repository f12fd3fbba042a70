// A real window under Xvfb: the web view loads its page from the app scheme, calls back into C++ through the
// bridge, receives a burst of events in order, and SIGTERM ends the run with exit code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "context/app_context.h"
#include "host/gtk_host.h"
#include "shell/run.h"
#include "tests/gui/gui_run.h"

namespace orv {
namespace {

// Runs the application with a scripted page and checks both ends of the bridge. The page makes its
// calls one after another, gathers the outcomes in one object and asks for events; the last event
// makes it send everything back as `report`. The handler stores that and raises SIGTERM, which
// ends run_application, and the test then compares the report and the handler's own record of
// calls. A second window tries to call from a page marked as remote, and its calls must not show
// up in that record.
constexpr int kEventCount = 600;

// `state` is complete before start_events is invoked, so the report sent on `last` lacks nothing.
// The removed listener would push a text into `received`, and the throwing one is registered after
// the recording one, so either going wrong shows up as a difference from the plain list of
// numbers.
constexpr char kMainPage[] = R"html(<!doctype html><meta charset="utf-8"><title>bridge</title>
<script>
const bridge = window.__ORVENDALE__;
const received = [];
const state = {};
bridge.listen('tick', (event) => received.push(event.payload));
const dropped = bridge.listen('tick', () => received.push('dropped listener called'));
bridge.unlisten('tick', dropped);
bridge.listen('tick', () => { throw new Error('a failing listener does not stop the others'); });
bridge.listen('last', async () => {
  await bridge.invoke('report', { ...state, received });
});
(async () => {
  state.echo = await bridge.invoke('echo', { text: '你好', n: 1, nested: [true, null] });
  try { await bridge.invoke('refuse'); } catch (error) { state.rejected = error; }
  state.version = await bridge.invoke('plugin:app|version');
  try { await bridge.invoke('plugin:process|unknown'); } catch (error) { state.unknown = error; }
  try { await window.webkit.messageHandlers.orvendale.postMessage('echo{}'); } catch (error) { state.unsplit = error.message; }
  // A cheap call behind a slow one is answered after it; alone, it is answered on the main thread.
  const order = [];
  const slow = bridge.invoke('slow').then(() => order.push('slow'));
  const cheap = bridge.invoke('cheap', { n: 1 }).then((n) => order.push('cheap ' + n));
  await Promise.all([slow, cheap]);
  for (let n = 2; n <= 20; ++n) order.push('cheap ' + await bridge.invoke('cheap', { n }));
  state.order = order;
  await bridge.invoke('start_events');
})();
</script>)html";

// Tries both the bridge object and the raw message handler. Errors are swallowed because the proof
// lies in C++: no call named from_remote may be recorded.
constexpr char kRemotePage[] = R"html(<!doctype html><meta charset="utf-8"><title>remote</title>
<script>
try { window.__ORVENDALE__.invoke('from_remote'); } catch (error) {}
try { window.webkit.messageHandlers.orvendale.postMessage({ cmd: 'from_remote', args: {} }); } catch (error) {}
</script>)html";

class HostBridgeAssets : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "index.html") {
      return Asset{"text/html; charset=utf-8", kMainPage, {}};
    }
    if (path == "remote.html") {
      return Asset{"text/html; charset=utf-8", kRemotePage, {}};
    }
    return std::nullopt;
  }
};

struct Call {
  std::string name;
  std::string window_label;
  std::string origin;
  std::thread::id thread;
};

class HostBridgeHandler : public CommandHandler {
 public:
  // Runs on the IPC thread and, for `cheap`, also on the main thread, so the record and the report
  // are guarded by the mutex.
  void handle(CommandRequest request, CommandReply reply) override {
    Json args = std::get<Json>(request.body);
    {
      std::lock_guard lock(mutex);
      calls.push_back(Call{request.name, request.window_label, request.origin, std::this_thread::get_id()});
    }
    if (request.name == "echo") {
      reply(args);
    } else if (request.name == "slow") {
      // Keeps the IPC thread busy while the page's first `cheap` call arrives, so that call has to
      // queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      reply(Json(nullptr));
    } else if (request.name == "cheap") {
      reply(args["n"]);
    } else if (request.name == "refuse") {
      reply(fail("拒绝"));
    } else if (request.name == "start_events") {
      // From a thread of its own, as subsystems emit.
      std::thread([app = app] {
        for (int i = 0; i < kEventCount; ++i) {
          app->emit("tick", i);
        }
        app->emit("last", nullptr);
      }).detach();
      reply(Json(nullptr));
    } else if (request.name == "report") {
      {
        std::lock_guard lock(mutex);
        report = args;
      }
      reply(Json(nullptr));
      // Sent after the report is stored, since the end of the run is what lets the test read it.
      kill(getpid(), SIGTERM);
    } else {
      reply(fail("Command " + request.name + " not found"));
    }
  }

  bool answers_at_once(std::string_view command) const override { return command == "cheap"; }

  AppHandle* app = nullptr;
  std::mutex mutex;
  std::vector<Call> calls;
  Json report;
};

std::filesystem::path make_temporary_folder() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/orv-gui-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return pattern;
}

TEST(HostBridge, APageOfTheAppSchemeCallsBackAndSigtermEndsTheRunWithZero) {
  std::filesystem::path home = make_temporary_folder();
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  auto handler = std::make_shared<HostBridgeHandler>();
  std::vector<RunEventKind> events;
  std::thread::id main_thread = std::this_thread::get_id();

  // Without a report no SIGTERM is raised and the run would go on, so the watchdog ends the
  // process after 120 s.
  RunOptions options = testing::gui_run_options("host_bridge_test", std::chrono::seconds(120),
                                                 "the page never reported back");
  options.generate_context = [] {
    AppContext context = generate_context();
    context.assets = std::make_shared<HostBridgeAssets>();
    return context;
  };
  options.command_handler = handler;
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) -> Status {
    // Set before the windows are created, as start_events emits through it.
    handler->app = &app;
    WindowOptions remote;
    remote.label = "login";
    remote.url = "remote.html";
    remote.title = "remote";
    remote.remote_content = true;
    if (Status status = app.create_window(remote); !status) {
      return status;
    }
    if (Status status = default_setup_hook(app, config); !status) {
      return status;
    }
    EXPECT_TRUE(app.has_window("main"));
    // Reusing the options of the open window shows that a label is unique while its window exists.
    EXPECT_EQ(app.create_window(remote).error(), "a window with label `login` already exists");
    return ok();
  };
  options.on_run_event = [&](AppHandle&, RunEvent const& event) { events.push_back(event.kind); };

  int code = run_application(std::move(options));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::Exit}));

  std::lock_guard lock(handler->mutex);
  Json const& report = handler->report;
  EXPECT_EQ(report["echo"], Json({{"text", "你好"}, {"n", 1}, {"nested", {true, nullptr}}}));
  EXPECT_EQ(report["rejected"], "拒绝");
  // The handler never sees this command: it is missing from `names` below, yet the page gets an
  // answer.
  EXPECT_EQ(report["version"], "0.1.82");
  // A plugin command without a grant is refused by the capability set before any plugin sees it.
  EXPECT_EQ(report["unknown"], "Command plugin:process|unknown not allowed by ACL");
  EXPECT_EQ(report["unsplit"], "invalid bridge message");  // a text message without its name's end
  Json expected_events = Json::array();
  for (int i = 0; i < kEventCount; ++i) {
    expected_events.push_back(i);
  }
  // Whole-list equality demands 0 to 599, each once and in order.
  EXPECT_EQ(report["received"], expected_events);

  Json expected_order = Json::array({"slow"});
  for (int n = 1; n <= 20; ++n) {
    expected_order.push_back("cheap " + std::to_string(n));
  }
  EXPECT_EQ(report["order"], expected_order);

  std::vector<std::string> names;
  int cheap_on_main_thread = 0;
  for (Call const& call : handler->calls) {
    EXPECT_EQ(call.window_label, "main");
    EXPECT_EQ(call.origin, "app://localhost");
    // `cheap` may run on either thread, so it is counted here and left out of the checks that hold
    // the other calls to one thread off the main one.
    if (call.name == "cheap") {
      cheap_on_main_thread += call.thread == main_thread ? 1 : 0;
      continue;
    }
    names.push_back(call.name);
    EXPECT_NE(call.thread, main_thread);
    EXPECT_EQ(call.thread, handler->calls.front().thread);
  }
  // The first waited behind the slow call on the IPC thread; of those alone, most went at once (one may find
  // the IPC thread just finishing the call before it).
  ASSERT_GE(handler->calls.size(), 4u);
  // Index 3 follows echo, refuse and slow; the plugin calls and the malformed message do not reach
  // the handler.
  EXPECT_EQ(handler->calls[3].name, "cheap");
  EXPECT_NE(handler->calls[3].thread, main_thread);
  // Of the 19 calls made one at a time, n from 2 to 20, at least 10 must have run on the main
  // thread.
  EXPECT_GE(cheap_on_main_thread, 10);
  // Nothing from the window that shows remote pages: it has no bridge.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "refuse", "slow", "start_events", "report"}));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
