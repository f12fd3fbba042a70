// A real task window under Xvfb: the main page switches the theme to dark and back, opens a window on one
// task thread through the dispatcher, and that window's page reports where it was loaded from.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "context/app_context.h"
#include "host/gtk_host.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/run.h"
#include "shell/shell_commands.h"
#include "tests/gui/gui_run.h"

namespace orv {
namespace {

constexpr char kPage[] = R"html(<!doctype html><meta charset="utf-8"><title>page</title>
<script>
const bridge = window.__ORVENDALE__;
(async () => {
  const thread = new URLSearchParams(location.search).get('thread');
  if (thread === null) {
    await bridge.invoke('sync_app_appearance', { dark: true });
    await bridge.invoke('sync_app_appearance', { dark: false });
    const opened = await bridge.invoke('open_task_window', { threadId: 'a b/c&线程' });
    await bridge.invoke('note', { opened });
  } else {
    await bridge.invoke('report', { thread, search: location.search, width: innerWidth, height: innerHeight });
  }
})();
</script>)html";

class TestAssets : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path == "index.html") {
      return Asset{"text/html; charset=utf-8", kPage, {}};
    }
    return std::nullopt;
  }
};

struct Seen {
  std::mutex mutex;
  Json opened = "nothing";
  Json report;
  std::string report_window;
  bool report_window_known = false;
  bool dark_at_end = true;
  std::vector<std::string> titles;
};

// The program's commands go to the dispatcher; `note` and `report` are the test's own.
class TestHandler : public CommandHandler {
 public:
  explicit TestHandler(Seen& seen) : seen_(seen), dispatcher_(make_options()) {}

  static DispatcherOptions make_options() {
    DispatcherOptions options;
    register_all_commands(options.handlers);
    return options;
  }

  void attach(AppHandle& app) {
    app_ = &app;
    dispatcher_.attach(app);
  }

  void handle(CommandRequest request, CommandReply reply) override {
    Json args = std::get<Json>(request.body);
    if (request.name == "note") {
      std::lock_guard lock(seen_.mutex);
      seen_.opened = args["opened"];
      reply(Json(nullptr));
    } else if (request.name == "report") {
      {
        std::lock_guard lock(seen_.mutex);
        seen_.report = args;
        seen_.report_window = request.window_label;
        seen_.report_window_known = app_->has_window(request.window_label);
      }
      reply(Json(nullptr));
      // Behind the theme changes in the main thread's queue.
      app_->run_on_main_thread([this] {
        gboolean dark = TRUE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        std::lock_guard lock(seen_.mutex);
        seen_.dark_at_end = dark != FALSE;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
          if (gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            char const* title = gtk_window_get_title(GTK_WINDOW(item->data));
            seen_.titles.emplace_back(title != nullptr ? title : "");
          }
        }
        g_list_free(toplevels);
        kill(getpid(), SIGTERM);
      });
    } else {
      dispatcher_.handle(std::move(request), std::move(reply));
    }
  }

 private:
  Seen& seen_;
  AppHandle* app_ = nullptr;
  CommandDispatcher dispatcher_;
};

TEST(TaskWindow, OpensOnTheEncodedThreadAfterTheThemeWentDarkAndBack) {
  char pattern[] = "/tmp/orv-gui-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path home = pattern;
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  Seen seen;
  auto handler = std::make_shared<TestHandler>(seen);
  auto const before = unix_millis(std::chrono::system_clock::now());

  RunOptions options = testing::gui_run_options("task_window_test", std::chrono::seconds(120),
                                                 "the task window never reported");
  options.generate_context = [] {
    AppContext context = generate_context();
    context.assets = std::make_shared<TestAssets>();
    return context;
  };
  options.command_handler = handler;
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) -> Status {
    handler->attach(app);
    return default_setup_hook(app, config);
  };

  EXPECT_EQ(run_application(std::move(options)), 0);
  auto const after = unix_millis(std::chrono::system_clock::now());

  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.opened, Json(nullptr));
  EXPECT_EQ(seen.report["thread"], "a b/c&线程");
  EXPECT_EQ(seen.report["search"], "?thread=a+b%2Fc%26%E7%BA%BF%E7%A8%8B");
  EXPECT_EQ(seen.report["width"], 1180);
  EXPECT_EQ(seen.report["height"], 720);
  ASSERT_TRUE(seen.report_window.starts_with("task-")) << seen.report_window;
  auto const millis = std::stoll(seen.report_window.substr(5));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  EXPECT_TRUE(seen.report_window_known);
  EXPECT_FALSE(seen.dark_at_end);
  EXPECT_EQ(seen.titles, (std::vector<std::string>{"Orvendale", "Orvendale"}));
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
