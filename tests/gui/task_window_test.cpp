// A real task window under Xvfb: the main window comes back at the place remembered in the data folder; its
// page switches the theme to dark and back, opens a window on one task thread through the dispatcher, which is
// cascaded from the main window, and that window's page reports where it was loaded from. A move of the main
// window is written back to the data folder. Both windows' pages run in one web process.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "context/app_context.h"
#include "host/gtk_host.h"
#include "dispatch/command_dispatcher.h"
#include "layout/data_folder_layout.h"
#include "shell/main_window.h"
#include "shell/managed_states.h"
#include "shell/window_state.h"
#include "shell/command_registration.h"
#include "shell/run.h"
#include "shell/shell_commands.h"
#include "tests/gui/gui_run.h"

namespace orv {
namespace {

// Both windows load this page, and the thread query parameter tells them apart. Without it the
// page acts as the main window and awaits each command before the next, so the theme is back to
// light before the task window opens. With it the page only reports.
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

// Serves the one page and nothing else. Both windows must therefore ask for index.html, with the
// query left out of the path.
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
  // The initial values are ones the test rejects: "nothing" differs from the null that
  // open_task_window should give, and dark_at_end starts true, so a step that never ran cannot
  // pass.
  Json opened = "nothing";
  Json report;
  std::string report_window;
  bool report_window_known = false;
  bool dark_at_end = true;
  int web_processes = 0;  // the program's, while both windows are open
  std::vector<std::string> titles;
  std::vector<WindowRect> places;  // of the shown windows
};

// The WebKit web processes among this process's children.
int count_web_processes() {
  int count = 0;
  std::error_code error;
  for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that have just ended, give no such
    // line and are skipped.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
      continue;
    }
    // The line reads "812 (WebKitWebProces) S 790 ...". A name may itself hold spaces or brackets,
    // so it is cut from the first "(" to the last ")": here positions 4 and 20, which gives 15
    // characters from position 5.
    std::string const name = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Linux keeps 15 characters of a process name, so the final "s" is missing from the prefix.
    // Comparing the parent leaves out web processes of other programs.
    if (parent == getpid() && name.starts_with("WebKitWebProces")) {
      ++count;
    }
  }
  return count;
}

// The program's commands go to the dispatcher; `note` and `report` are the test's own.
class TestHandler : public CommandHandler {
 public:
  explicit TestHandler(Seen& seen) : seen_(seen), dispatcher_(make_options()) {}

  // Static, because the constructor calls it while the members are still being initialised.
  static DispatcherOptions make_options() {
    DispatcherOptions options;
    register_all_commands(options.handlers);
    return options;
  }

  std::filesystem::path state_file;

  // Must run before the first command arrives: handle uses app_ without a null check.
  void attach(AppHandle& app) {
    app_ = &app;
    dispatcher_.attach(app);
  }

  void handle(CommandRequest request, CommandReply reply) override {
    // Copied out before the request is moved on to the dispatcher. std::get throws if the body
    // holds something other than Json.
    Json args = std::get<Json>(request.body);
    if (request.name == "note") {
      std::lock_guard lock(seen_.mutex);
      seen_.opened = args["opened"];
      reply(Json(nullptr));
    } else if (request.name == "report") {
      {
        // The lock ends with this block, so neither the reply nor the queued task, which takes the
        // same mutex, runs under it.
        std::lock_guard lock(seen_.mutex);
        seen_.report = args;
        seen_.report_window = request.window_label;
        seen_.report_window_known = app_->has_window(request.window_label);
        seen_.web_processes = count_web_processes();
      }
      reply(Json(nullptr));
      // Behind the theme changes in the main thread's queue.
      app_->run_on_main_thread([this] {
        // g_object_get writes a gboolean, which is an int, through this pointer, so a C++ bool
        // would be too small.
        gboolean dark = TRUE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        std::lock_guard lock(seen_.mutex);
        seen_.dark_at_end = dark != FALSE;
        // The caller owns the list but not the windows in it, hence the g_list_free after both
        // loops. All places are recorded in the first loop, before the second one moves a window.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item != nullptr; item = item->next) {
          if (gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            char const* title = gtk_window_get_title(GTK_WINDOW(item->data));
            seen_.titles.emplace_back(title != nullptr ? title : "");
            WindowRect place;
            gtk_window_get_position(GTK_WINDOW(item->data), &place.x, &place.y);
            gtk_window_get_size(GTK_WINDOW(item->data), &place.width, &place.height);
            seen_.places.push_back(place);
          }
        }
        // The user moves the main window: its new place reaches the data folder once the move has settled.
        for (GList* item = toplevels; item != nullptr; item = item->next) {
          // The width identifies the main window: it was restored at 1100, while the task window
          // is 1180 wide.
          int width = 0;
          gtk_window_get_size(GTK_WINDOW(item->data), &width, nullptr);
          if (gtk_widget_get_visible(GTK_WIDGET(item->data)) && width == 1100) {
            gtk_window_move(GTK_WINDOW(item->data), 70, 50);
          }
        }
        g_list_free(toplevels);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 100 ms on the main loop, which stays free to process the move and the save.
        // The file already holds x = 40 from the setup, so x = 70 proves a new write. After 30
        // seconds the program is stopped anyway, and the comparison of the saved state in the test
        // then fails.
        g_timeout_add(100, [](gpointer data) -> gboolean {
          auto* self = static_cast<TestHandler*>(data);
          auto const written = load_window_state(self->state_file);
          if ((written && written->x == 70) || std::chrono::steady_clock::now() > self->deadline_) {
            // Ends the main loop from within, so that run_application returns to the test, which
            // expects exit code 0.
            kill(getpid(), SIGTERM);
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        }, this);
      });
    } else {
      dispatcher_.handle(std::move(request), std::move(reply));
    }
  }

 private:
  Seen& seen_;
  AppHandle* app_ = nullptr;
  CommandDispatcher dispatcher_;
  std::chrono::steady_clock::time_point deadline_;
};

TEST(TaskWindow, OpensOnTheEncodedThreadAfterTheThemeWentDarkAndBack) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/orv-gui-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path home = pattern;
  // Set before the application starts, since GLib reads these folders once and keeps the result.
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  Seen seen;
  auto handler = std::make_shared<TestHandler>(seen);
  // The task window's label is "task-" followed by its creation time in milliseconds, which must
  // fall between this reading and the one after the run.
  auto const before = unix_millis(std::chrono::system_clock::now());

  RunOptions options = testing::gui_run_options("task_window_test", std::chrono::seconds(120),
                                                 "the task window never reported");
  options.generate_context = [] {
    AppContext context = generate_context();
    context.assets = std::make_shared<TestAssets>();
    return context;
  };
  options.command_handler = handler;
  WindowGeometry const remembered{40, 30, 1100, 700, false};
  std::filesystem::path state_file;
  // The order matters: the handler and the command states are ready before a page can send
  // commands, and the remembered geometry is on disk before create_main_window looks for it.
  options.setup_hook = [&](AppHandle& app, AppConfig const& config) -> Status {
    handler->attach(app);
    manage_command_states(app);
    state_file = DataFolderLayout::of(app).main_window_state();
    handler->state_file = state_file;
    std::filesystem::create_directories(state_file.parent_path());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // Status.
    EXPECT_TRUE(WindowStateSaver(state_file).save(remembered));
    auto created = create_main_window(app, config, MainWindowReports{});
    if (!created) {
      return fail(created.error());
    }
    return ok();
  };

  EXPECT_EQ(run_application(std::move(options)), 0);
  auto const after = unix_millis(std::chrono::system_clock::now());

  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.opened, Json(nullptr));
  EXPECT_EQ(seen.report["thread"], "a b/c&线程");
  // The id is form-encoded as UTF-8: the space becomes +, the slash %2F, the ampersand %26, and
  // each Chinese character three escaped bytes. Decoded by the page, it equals the original id
  // again.
  EXPECT_EQ(seen.report["search"], "?thread=a+b%2Fc%26%E7%BA%BF%E7%A8%8B");
  EXPECT_EQ(seen.report["width"], 1180);
  EXPECT_EQ(seen.report["height"], 720);
  // Guards the next line, which drops the five characters of "task-" and parses the rest as a
  // number.
  ASSERT_TRUE(seen.report_window.starts_with("task-")) << seen.report_window;
  auto const millis = std::stoll(seen.report_window.substr(5));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  EXPECT_TRUE(seen.report_window_known);
  EXPECT_FALSE(seen.dark_at_end);
  EXPECT_EQ(seen.titles, (std::vector<std::string>{"Orvendale", "Orvendale"}));
  // The main window where it was left; the task window one cascade step from it, both in full view.
  ASSERT_EQ(seen.places.size(), 2u);
  // The titles are equal and the order of toplevels is not relied on, so the windows are found by
  // width.
  auto main = std::find_if(seen.places.begin(), seen.places.end(), [](WindowRect r) { return r.width == 1100; });
  auto task = std::find_if(seen.places.begin(), seen.places.end(), [](WindowRect r) { return r.width == 1180; });
  ASSERT_NE(main, seen.places.end());
  ASSERT_NE(task, seen.places.end());
  EXPECT_EQ(*main, (WindowRect{40, 30, 1100, 700}));
  EXPECT_EQ(*task, (WindowRect{40 + kCascadeStep, 30 + kCascadeStep, 1180, 720}));
  // Only the position differs from the remembered geometry; the move must leave the size as it
  // was.
  EXPECT_EQ(load_window_state(state_file), (WindowGeometry{70, 50, 1100, 700, false}));
  EXPECT_EQ(seen.web_processes, 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orv
