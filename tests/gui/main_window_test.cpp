// The program's start under Xvfb: the setup hook opens the main window from its configuration (1180 × 720,
// at least 1024 × 650) and marks it created; the page pulls the launch folder through the real bridge and
// dispatcher, then receives a second launch's folder as an event; after a reload, a folder handed over before
// the new page's first pull reaches it through that pull. On a machine without a GPU render node the
// program's own process never loads Mesa's software rasteriser: its views draw in software.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "context/app_context.h"
#include "host/gtk_host.h"
#include "host/idle_mappings.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/open_targets.h"
#include "shell/run.h"
#include "shell/setup_app.h"
#include "tests/support/temp_dir.h"
#include "tests/gui/gui_run.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr char kPage[] = R"html(<!doctype html><meta charset="utf-8"><title>main</title>
<script>
const bridge = window.__ORVENDALE__;
const load = new URLSearchParams(location.search).get('load') || '1';
(async () => {
  if (load === '1') {
    const events = [];
    bridge.listen('app://open-targets', async (event) => {
      events.push(event.payload);
      await bridge.invoke('test_report', { load, pulled, events });
      location.replace('index.html?load=2');
    });
    const pulled = await bridge.invoke('take_pending_open_targets');
    await bridge.invoke('test_handover', { folder: 'second' });
  } else {
    // A folder handed over while this page has not pulled yet must wait for the pull.
    await bridge.invoke('test_handover', { folder: 'third' });
    const pulled = await bridge.invoke('take_pending_open_targets');
    await bridge.invoke('test_report', { load, pulled, final: true });
  }
})();
</script>)html";

class PageAssets : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "index.html") {
      return Asset{"text/html; charset=utf-8", kPage, {}};
    }
    return std::nullopt;
  }
};

std::string run_and_read(std::string const& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
      output.append(buffer, n);
    }
    pclose(pipe);
  }
  return output;
}

// The X window of the main window as the window manager sees it: its size and its size hints.
struct XWindowFacts {
  std::string size;
  std::string hints;
};
XWindowFacts read_main_x_window() {
  std::string tree = run_and_read("xwininfo -root -tree");
  std::smatch match;
  // The toplevel with the application's class, not GTK's 10 × 10 client leader.
  std::regex const line(R"re((0x[0-9a-f]+) "Orvendale": \("com\.drennovar\.vimbrelle" "com\.drennovar\.vimbrelle"\)\s+(\d+x\d+))re");
  if (!std::regex_search(tree, match, line)) {
    return {};
  }
  return XWindowFacts{match[2], run_and_read("xprop -id " + match[1].str() + " WM_NORMAL_HINTS")};
}

bool has_render_node() {
  std::error_code error;
  for (auto const& entry : fs::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) {
      return true;
    }
  }
  return false;
}

// Whether this process maps LLVM or a Mesa driver (swrast_dri.so and its hard links).
bool maps_mesa_driver() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libLLVM") != std::string::npos || line.find("_dri.so") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The resident kilobytes of Mesa's rasteriser and LLVM that the program's web processes could give back
// (their clean file mappings), waiting up to `patience` for them to fall below `enough`; the web processes are
// found by name among this process's children.
std::uint64_t web_process_rasteriser_kilobytes(std::chrono::seconds patience, std::uint64_t enough) {
  auto const deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    std::uint64_t resident = 0;
    for (auto const& entry : fs::directory_iterator("/proc")) {
      std::string const pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream stat_file(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
      auto const name_end = stat.rfind(')');
      if (name_end == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) {
        continue;
      }
      std::istringstream fields(stat.substr(name_end + 1));
      std::string state;
      pid_t parent = 0;
      if (!(fields >> state >> parent) || parent != getpid()) {
        continue;
      }
      std::ifstream smaps_file(entry.path() / "smaps");
      std::string smaps((std::istreambuf_iterator<char>(smaps_file)), std::istreambuf_iterator<char>());
      for (AddressRange const& range : clean_file_mappings(smaps, &is_idle_rasteriser_file)) {
        auto const header = smaps.find(fmt::format("{:x}-{:x} ", range.start, range.end));
        auto const rss = smaps.find("\nRss:", header);
        if (header != std::string::npos && rss != std::string::npos) {
          resident += std::strtoull(smaps.c_str() + rss + 5, nullptr, 10);
        }
      }
    }
    if (resident < enough || std::chrono::steady_clock::now() >= deadline) {
      return resident;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

constexpr std::uint64_t kRasteriserEnough = 4 * 1024;  // kB

// The real dispatcher, with two test commands in front of it.
class TestHandler : public CommandHandler {
 public:
  TestHandler(std::shared_ptr<CommandDispatcher> dispatcher, fs::path folders)
      : dispatcher_(std::move(dispatcher)), folders_(std::move(folders)) {}

  void handle(CommandRequest request, CommandReply reply) override {
    if (request.name == "test_handover") {
      std::string folder = std::get<Json>(request.body).at("folder");
      std::vector<std::string> arguments = {"orvendale", (folders_ / folder).string()};
      // A hand-over arrives on the main thread, as the single-instance listener delivers it.
      app->run_on_main_thread([this, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        handle_second_instance(*app, arguments, folders_.string());
        reply(Json(nullptr));
      });
    } else if (request.name == "test_report") {
      Json report = std::get<Json>(request.body);
      bool final = report.value("final", false);
      if (final) {
        x_window = read_main_x_window();
        mesa_mapped = maps_mesa_driver();
        web_rasteriser_kilobytes = web_process_rasteriser_kilobytes(std::chrono::seconds(20), kRasteriserEnough);
      }
      {
        std::lock_guard lock(mutex);
        reports.push_back(std::move(report));
      }
      reply(Json(nullptr));
      if (final) {
        kill(getpid(), SIGTERM);
      }
    } else {
      dispatcher_->handle(std::move(request), std::move(reply));
    }
  }

  AppHandle* app = nullptr;
  std::mutex mutex;
  std::vector<Json> reports;
  XWindowFacts x_window;
  bool mesa_mapped = true;
  std::uint64_t web_rasteriser_kilobytes = 0;

 private:
  std::shared_ptr<CommandDispatcher> dispatcher_;
  fs::path folders_;
};

TEST(MainWindow, OpensFromItsConfigurationAndServesOpenTargetsThroughTheBridge) {
  testing::TempDir home;
  setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  // Only the machine's own decision is checked: a GPU, a forced policy or a device the user names may load GL.
  bool const expect_no_mesa = !has_render_node() && std::getenv("ORVENDALE_HARDWARE_ACCELERATION") == nullptr &&
                              std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE") == nullptr;
  fs::path const folders = fs::canonical(home.path());
  for (char const* name : {"launch", "second", "third"}) {
    fs::create_directory(folders / name);
  }

  DispatcherOptions dispatcher_options;
  register_all_commands(dispatcher_options.handlers);
  auto dispatcher = std::make_shared<CommandDispatcher>(std::move(dispatcher_options));
  auto handler = std::make_shared<TestHandler>(dispatcher, folders);

  std::atomic<int> marks = 0;
  SetupOptions setup;
  setup.launch_arguments = {"orvendale", (folders / "launch").string()};
  setup.reporting.mark_main_window_created = [&marks] { ++marks; };
  setup.reporting.end_process = [](int code) { FAIL() << "the start ended with " << code; };

  RunOptions options = testing::gui_run_options("main_window_test", std::chrono::seconds(120),
                                                 "the page never reported back");
  options.generate_context = [] {
    AppContext context = generate_context();
    context.assets = std::make_shared<PageAssets>();
    return context;
  };
  options.command_handler = handler;
  options.second_instance = [](AppHandle& app, std::vector<std::string> const& arguments,
                               std::string const& working_directory) {
    handle_second_instance(app, arguments, working_directory);
  };
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) {
    handler->app = &app;
    dispatcher->attach(app);
    return setup_app(app, config, setup);
  };

  EXPECT_EQ(run_application(std::move(options)), 0);
  EXPECT_EQ(marks.load(), 1);

  std::lock_guard lock(handler->mutex);
  ASSERT_EQ(handler->reports.size(), 2u);
  Json const first = handler->reports[0];
  EXPECT_EQ(first["pulled"], Json::array({(folders / "launch").string()}));
  EXPECT_EQ(first["events"], Json::array({Json::array({(folders / "second").string()})}));
  Json const second = handler->reports[1];
  EXPECT_EQ(second["load"], "2");
  EXPECT_EQ(second["pulled"], Json::array({(folders / "third").string()}));

  EXPECT_EQ(handler->x_window.size, "1180x720");
  EXPECT_NE(handler->x_window.hints.find("program specified minimum size: 1024 by 650"), std::string::npos)
      << handler->x_window.hints;
  if (expect_no_mesa) {
    EXPECT_FALSE(handler->mesa_mapped) << "the program's process loaded Mesa's driver without a render node";
    // The web process loads it for its EGL display (about 39 MiB of clean pages resident after loading);
    // its module gives them back, and only a few come back when the display is used again.
    EXPECT_LT(handler->web_rasteriser_kilobytes, kRasteriserEnough) << "the web process keeps Mesa's idle pages";
  }
}

}  // namespace
}  // namespace orv
