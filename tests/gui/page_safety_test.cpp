// App windows under Xvfb as a hostile page and a heavy user would push them: navigation away by script and by
// new windows is refused, an https link goes to the system opener, permissions follow the page policy, large
// byte arrays reach a command intact without holding the main loop, and repeated keys are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "context/app_context.h"
#include "host/gtk_host.h"
#include "dispatch/command_dispatcher.h"
#include "shell/run.h"
#include "shell/shell_commands.h"
#include "tests/gui/gui_run.h"
#include "tests/gui/page_driver.h"
#include "tests/support/scripted_http_server.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// An 8 MiB community image as a JSON array of numbers, and a 25 MiB voice clip as a Uint8Array.
constexpr std::size_t kJsonBytes = 8 * 1024 * 1024;
constexpr std::size_t kTypedBytes = 25 * 1024 * 1024;

constexpr char kMainPage[] = R"html(<!doctype html><meta charset="utf-8"><title>safety</title>
<a id="outside" href="https://example.com/answer?q=1">answer link</a>
<script>
window.received = [];
// Script of the page acting on its own, outside any user gesture.
window.addEventListener('message', (event) => {
  if (event.data.navigate) location.href = event.data.navigate;
  if (event.data.open) window.opened = window.open(event.data.open);
});
window.__ORVENDALE__.listen('ping', (event) => window.received.push(event.payload));
</script>)html";

class TestAssets : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "index.html") {
      return Asset{"text/html; charset=utf-8", kMainPage, {}};
    }
    return std::nullopt;
  }
};

class RecordingLauncher final : public DesktopLauncher {
 public:
  Result<ExitStatus> run(std::vector<std::string> const&, std::chrono::milliseconds) override {
    return fail("not expected");
  }
  Status start_detached(std::vector<std::string> const& argv) override {
    std::lock_guard lock(mutex);
    started.push_back(argv);
    return ok();
  }
  std::vector<std::vector<std::string>> snapshot() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> started;
};

// What a command saw of its bytes: their count and whether every byte is its index modulo 256.
Json describe_bytes(Json const& value) {
  if (!value.is_binary()) {
    return Json{{"binary", false}};
  }
  auto const& bytes = value.get_binary();
  bool pattern = true;
  for (std::size_t i = 0; i < bytes.size() && pattern; ++i) {
    pattern = bytes[i] == static_cast<std::uint8_t>(i & 255);
  }
  return Json{{"binary", true}, {"size", bytes.size()}, {"pattern", pattern}};
}

// The longest the main loop went without running posted work, measured from a thread that posts every 5 ms.
class LoopGapMeter {
 public:
  explicit LoopGapMeter(AppHandle& app) : app_(app) {}
  void start() {
    running_ = true;
    last_ = now_ms();
    thread_ = std::thread([this] {
      while (running_) {
        app_.run_on_main_thread([this] {
          long long const now = now_ms();
          long long const gap = now - last_.exchange(now);
          long long seen = max_gap_.load();
          while (gap > seen && !max_gap_.compare_exchange_weak(seen, gap)) {
          }
        });
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  long long stop() {
    running_ = false;
    thread_.join();
    return max_gap_;
  }

 private:
  static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  AppHandle& app_;
  std::atomic<bool> running_ = false;
  std::atomic<long long> last_ = 0;
  std::atomic<long long> max_gap_ = 0;
  std::thread thread_;
};

struct Outcome {
  std::mutex mutex;
  std::vector<std::string> failures;
  Json results = Json::object();
  long long max_loop_gap_ms = -1;
  long long idle_loop_gap_ms = -1;
  void record(std::string key, Result<Json> result) {
    std::lock_guard lock(mutex);
    if (result) {
      results[key] = *result;
    } else {
      failures.push_back(key + ": " + result.error());
    }
  }
};

void walk(AppHandle& app, testing::ScriptedHttpServer& outside, Outcome& outcome) {
  testing::PageDriver page(app, "main", {}, 60s);
  if (Status ready = page.wait_for("window.__ORVENDALE__ && window.received"); !ready) {
    outcome.record("ready", fail(ready.error()));
    app.exit(0);
    return;
  }
  std::string const foreign = outside.url("/stray");

  // Script navigates on its own, opens a window, and the user follows a link: the page stays where it is.
  outcome.record("script_navigation", page.eval("window.postMessage({ navigate: " + Json(foreign).dump() +
                                                " }, '*'); await new Promise((r) => setTimeout(r, 700)); return location.href;"));
  outcome.record("window_open", page.eval("window.postMessage({ open: " + Json(foreign).dump() +
                                          " }, '*'); await new Promise((r) => setTimeout(r, 500)); return window.opened === null;"));
  outcome.record("link_click", page.eval("document.getElementById('outside').click(); "
                                         "await new Promise((r) => setTimeout(r, 700)); return location.href;"));
  // Still an app page, so events still arrive.
  app.emit("ping", 1);
  outcome.record("events", page.eval("for (let i = 0; i < 100 && window.received.length === 0; ++i) "
                                     "await new Promise((r) => setTimeout(r, 20)); return window.received;"));

  // Permissions the page asks for.
  outcome.record("permissions", page.eval(R"js(
    const outcome = {};
    const media = async (constraints) => {
      try { const stream = await navigator.mediaDevices.getUserMedia(constraints); stream.getTracks().forEach((t) => t.stop()); return 'granted'; }
      catch (error) { return error.name; }
    };
    outcome.microphone = await media({ audio: true });
    outcome.camera = await media({ video: true });
    outcome.geolocation = await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
        () => resolve('granted'), (error) => resolve(error.code === 1 ? 'denied' : 'error ' + error.code), { timeout: 5000 }));
    outcome.notifications = typeof Notification === 'undefined' ? 'absent' : await Notification.requestPermission();
    return outcome;
  )js"));

  // Large byte arrays, while a timer in the page and the main loop keep running.
  LoopGapMeter idle(app);
  idle.start();
  std::this_thread::sleep_for(3s);
  outcome.idle_loop_gap_ms = idle.stop();
  LoopGapMeter meter(app);
  meter.start();
  std::string bytes_script = R"js(
    let last = performance.now(), pageGap = 0;
    const timer = setInterval(() => { const now = performance.now(); pageGap = Math.max(pageGap, now - last); last = now; }, 5);
    const t0 = performance.now();
    const array = new Array(JSON_SIZE);
    for (let i = 0; i < array.length; ++i) array[i] = i & 255;
    const t1 = performance.now();
    const clip = new Uint8Array(TYPED_SIZE);
    for (let i = 0; i < clip.length; ++i) clip[i] = i & 255;
    last = performance.now(); pageGap = 0;
    const t2 = performance.now();
    const json = await window.__ORVENDALE__.invoke('community_upload_image', { input: { mediaType: 'image/png', bytes: array } });
    const t3 = performance.now();
    const typed = await window.__ORVENDALE__.invoke('transcribe_audio', { audio: clip, mimeType: 'audio/webm' });
    const t4 = performance.now();
    clearInterval(timer);
    return { json, typed, pageGap, times: [t1 - t0, t2 - t1, t3 - t2, t4 - t3] };
  )js";
  auto replace = [&](std::string const& name, std::size_t value) {
    bytes_script.replace(bytes_script.find(name), name.size(), std::to_string(value));
  };
  replace("JSON_SIZE", kJsonBytes);
  replace("TYPED_SIZE", kTypedBytes);
  outcome.record("bytes", page.eval(bytes_script));
  outcome.max_loop_gap_ms = meter.stop();

  // Repeated keys, sent past the bridge script as a page could.
  outcome.record("repeated_keys", page.eval(R"js(
    try {
      await window.webkit.messageHandlers.orvendale.postMessage(
          { cmd: 'dingtalk_oauth_ticket_exchange', json: '{"ticket":"a","ticket":"b"}', buffers: [] });
      return 'accepted';
    } catch (error) { return error.message; }
  )js"));
  app.exit(0);
}

TEST(PageSafety, AppWindowsKeepTheirPagesPermissionsAndTheirMainLoop) {
  std::filesystem::path home = std::filesystem::temp_directory_path() / ("orv-page-safety-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  testing::ScriptedHttpServer outside;
  outside.fallback().body("<!doctype html><title>outside</title>", "text/html").always();
  auto launcher = std::make_shared<RecordingLauncher>();
  Outcome outcome;

  DispatcherOptions dispatcher_options;
  dispatcher_options.handlers.set("community_upload_image", [](CommandCall& call) -> Result<Json> {
    auto input = call.args().json("input");
    if (!input) return fail(input.error());
    return describe_bytes((*input)["bytes"]);
  });
  dispatcher_options.handlers.set("transcribe_audio", [](CommandCall& call) -> Result<Json> {
    auto audio = call.args().json("audio");
    if (!audio) return fail(audio.error());
    return describe_bytes(*audio);
  });
  dispatcher_options.handlers.set("dingtalk_oauth_ticket_exchange", [](CommandCall&) -> Result<Json> {
    return Json("the body ran");
  });
  auto dispatcher = std::make_shared<CommandDispatcher>(std::move(dispatcher_options));

  RunOptions options = testing::gui_run_options("page_safety_test", 240s, "the page safety walk stalled");
  options.generate_context = [] {
    AppContext context = generate_context();
    context.assets = std::make_shared<TestAssets>();
    return context;
  };
  options.command_handler = dispatcher;
  options.external_link = [launcher](std::string_view url) { (void)open_url_in_browser(*launcher, url); };
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) -> Status {
    dispatcher->attach(app);
    if (Status created = default_setup_hook(app, config); !created) {
      return created;
    }
    std::thread([&app, &outside, &outcome] { walk(app, outside, outcome); }).detach();
    return ok();
  };
  use_mock_capture_devices_for_testing();
  EXPECT_EQ(run_application(std::move(options)), 0);

  std::lock_guard lock(outcome.mutex);
  EXPECT_TRUE(outcome.failures.empty()) << ::testing::PrintToString(outcome.failures);
  Json const& r = outcome.results;
  EXPECT_EQ(r["script_navigation"], "app://localhost/index.html");
  EXPECT_EQ(r["window_open"], true);
  EXPECT_EQ(r["link_click"], "app://localhost/index.html");
  EXPECT_TRUE(outside.requests().empty()) << "the outside page was loaded";
  EXPECT_EQ(launcher->snapshot(),
            (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.com/answer?q=1"}}));
  EXPECT_EQ(r["events"], Json::array({1}));

  Json const& permissions = r["permissions"];
  EXPECT_EQ(permissions["microphone"], "granted") << permissions.dump();
  EXPECT_EQ(permissions["camera"], "NotAllowedError") << permissions.dump();
  EXPECT_EQ(permissions["geolocation"], "denied") << permissions.dump();
  EXPECT_NE(permissions["notifications"], "granted") << permissions.dump();

  Json const& bytes = r["bytes"];
  EXPECT_EQ(bytes["json"], (Json{{"binary", true}, {"size", kJsonBytes}, {"pattern", true}})) << bytes.dump();
  EXPECT_EQ(bytes["typed"], (Json{{"binary", true}, {"size", kTypedBytes}, {"pattern", true}})) << bytes.dump();
  // The target is 50 ms, met on a quiet machine (40-45 ms at a load of 23 on the build machine); the bound
  // leaves room for a loaded one and still catches a copy of the whole payload on the main thread (1.3 s).
  EXPECT_LT(outcome.max_loop_gap_ms, 150 + outcome.idle_loop_gap_ms) << "the main loop stalled while the arguments were read";
  // The page's own timer waits while the page serialises its arguments; that is the page's work, shown here.
  std::fprintf(stderr, "idle main loop gap %lld ms\n", outcome.idle_loop_gap_ms);
  std::fprintf(stderr, "page timer gap %s ms, main loop gap %lld ms, page steps (ms): build array, build clip, "
               "JSON call, Uint8Array call: %s\n", bytes["pageGap"].dump().c_str(), outcome.max_loop_gap_ms,
               bytes["times"].dump().c_str());

  EXPECT_EQ(r["repeated_keys"],
            "invalid args for command `dingtalk_oauth_ticket_exchange`: duplicate field `ticket` at line 1 column 15");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
