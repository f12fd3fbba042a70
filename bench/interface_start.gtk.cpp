// Start of the real interface, built into the program: from the program's exec (bench_bridge::exec_moment, so
// the dynamic loading of its libraries counts) to the first command the interface sends (its effects run once
// React has committed the first render) and to the
// interface painted (the first frame after that command has been drawn). The core is played for the four
// commands the interface asks at start, as a signed-out first installation. Compare with `FLOOR_LOAD_ONLY=1 bench_bridge_floor` (exec to load-finished of a bare page)
// in the same session; alternate the two. ORV_BENCH_PROGRAM_SETUP=1 runs the program's own setup hook (a
// first start: the data folder, the session migrations and the built-in skills). Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/dev/bench/bench_interface_start
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench/bridge_bench_common.h"
#include "context/app_context.h"
#include "host/gtk_host.h"
#include "host/message_box.h"
#include "shell/run.h"
#include "shell/setup_app.h"
#include "workspace/durable_workspace_state.h"

namespace orv {
namespace {

using StartClock = std::chrono::steady_clock;
// Set first thing in main: the moment of exec (bench_bridge::exec_moment).
StartClock::time_point kStartExec = StartClock::now();

double start_ms() { return std::chrono::duration<double, std::milli>(StartClock::now() - kStartExec).count(); }

class StartBenchHandler : public CommandHandler {
 public:
  void handle(CommandRequest request, CommandReply reply) override {
    bool first = false;
    bool all = false;
    {
      std::lock_guard lock(mutex_);
      first = seen_.empty();
      seen_.insert(request.name);
      all = !ended_ && seen_.contains("provider_get") && seen_.contains("take_pending_open_targets") &&
            seen_.contains("sync_app_appearance") && seen_.contains("durable_workspace_state_load");
      ended_ = ended_ || all;
    }
    if (first) {
      std::printf("interface exec -> first command (%s): %.1f ms\n", request.name.c_str(), start_ms());
      std::fflush(stdout);
      // The first command may come before the first render is painted (its effects may run before the
      // frame): wait for the page's next frame and a task after it, that is the frame with the render out.
      std::thread([this] {
        constexpr char kAfterNextFrame[] =
            "return await new Promise((done) => requestAnimationFrame(() => setTimeout(() => done(1), 0)));";
        auto painted = evaluate_in_window_for_testing(*app_, "main", kAfterNextFrame, std::chrono::seconds(20));
        std::printf("interface exec -> first command's frame painted: %.1f ms%s\n", start_ms(),
                    painted ? "" : " (no answer)");
        std::fflush(stdout);
        char const* marks = std::getenv("ORV_BENCH_PAGE_MARKS");
        print_page_marks(marks != nullptr && std::string(marks) == "1");
        finish_once(FinishStep::Painted);
      }).detach();
    }
    if (request.name == "provider_get") {
      reply(Json{{"baseUrl", ""},       {"configured", false}, {"billingAuthenticated", false},
                 {"username", nullptr}, {"points", nullptr},   {"expiresAt", nullptr},
                 {"avatarUrl", nullptr}, {"identities", nullptr}});
    } else if (request.name == "take_pending_open_targets") {
      reply(Json::array());
    } else if (request.name == "sync_app_appearance") {
      reply(Json(nullptr));
    } else if (request.name == "durable_workspace_state_load") {
      // No state file yet: the core answers an empty snapshot.
      reply(Json(to_json(DurableWorkspaceSnapshot{})));
    } else {
      reply(fail("Command " + request.name + " not found"));
    }
    if (all) {
      std::printf("interface exec -> start commands all asked: %.1f ms\n", start_ms());
      std::fflush(stdout);
      finish_once(FinishStep::Asked);
    }
  }

  void set_app(AppHandle& app) { app_ = &app; }

  // The interface painted: the page's first contentful paint (its first frame with the interface's text;
  // the boot frame before it has none). With ORV_BENCH_PAGE_MARKS=1 also where the page's time went, from
  // its navigation timing (the engine gives a page that comes with its navigation one moment for every mark)
  // and any `performance.mark` the page makes. Page times are put on the program's clock by the moment of
  // this call (the middle of one round trip, within a few milliseconds).
  void print_page_marks(bool all_marks) {
    constexpr char kMarks[] = R"(
      const nav = performance.getEntriesByType('navigation')[0] || {};
      const out = [['now', performance.now()]];
      for (const entry of performance.getEntriesByType('paint')) out.push([entry.name, entry.startTime]);
      for (const entry of performance.getEntriesByType('mark')) out.push([entry.name, entry.startTime]);
      for (const key of ['fetchStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventEnd', 'loadEventEnd'])
        out.push([key, nav[key] ?? -1]);
      return JSON.stringify(out);)";
    double const asked = start_ms();
    auto marks = evaluate_in_window_for_testing(*app_, "main", kMarks, std::chrono::seconds(20));
    double const answered = start_ms();
    Json const rows = marks && marks->is_string() ? Json::parse(marks->get<std::string>(), nullptr, false) : Json();
    if (!rows.is_array() || rows.empty()) {
      std::printf("interface exec -> interface painted: (no answer)\n");
      return;
    }
    double const offset = (asked + answered) / 2 - rows[0][1].get<double>();
    for (Json const& row : rows) {
      std::string const name = row[0].get<std::string>();
      if (name == "first-contentful-paint") {
        std::printf("interface exec -> interface painted (first contentful paint): %.1f ms\n", row[1].get<double>() + offset);
      } else if (all_marks && name != "now") {
        std::printf("  page %s: %.1f ms\n", name.c_str(), row[1].get<double>() + offset);
      }
    }
    std::fflush(stdout);
  }

 private:
  enum class FinishStep { Asked = 1, Painted = 2 };

  // The program ends once the start commands were all asked and the interface painted.
  void finish_once(FinishStep step) {
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      finished_steps_ |= static_cast<int>(step);
      done = finished_steps_ == 3;
    }
    if (!done) {
      return;
    }
    // ORV_BENCH_MEMORY_AT_MS=8000: memory as late as Chromium's is taken (bench/chromium_app_memory.sh).
    // ORV_BENCH_VIEW_TOUR=bench/view_tour.js: first every view is opened by that script, as in Chromium.
    char const* const memory_variable = std::getenv("ORV_BENCH_MEMORY_AT_MS");
    double const memory_at = memory_variable != nullptr ? std::atof(memory_variable) : 0;
    char const* const tour_variable = std::getenv("ORV_BENCH_VIEW_TOUR");
    std::string tour;
    if (tour_variable != nullptr && *tour_variable != '\0') {
      std::ifstream file(tour_variable);
      std::stringstream text;
      text << file.rdbuf();
      tour = text.str();
      if (tour.empty()) {
        std::printf("view tour: cannot read %s\n", tour_variable);
      }
    }
    std::thread([this, memory_at, tour] {
      if (!tour.empty()) {
        auto opened = evaluate_in_window_for_testing(*app_, "main", tour, std::chrono::seconds(120));
        std::printf("interface exec -> every view opened (%s): %.1f ms\n",
                    opened && opened->is_number() ? std::to_string(opened->get<int>()).c_str() : "no answer", start_ms());
        std::fflush(stdout);
      }
      while (start_ms() < memory_at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      bench_bridge::print_tree_memory("the program with its interface");
      kill(getpid(), SIGTERM);
    }).detach();
  }

  AppHandle* app_ = nullptr;
  int finished_steps_ = 0;
  std::mutex mutex_;
  std::set<std::string> seen_;
  bool ended_ = false;
};

int run_start_bench(int argc, char** argv) {
  char folder[] = "/tmp/orv-start-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    return 1;
  }
  std::filesystem::path home = folder;
  setenv("XDG_RUNTIME_DIR", folder, 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  RunOptions options;
  options.make_builder = [argc, argv] { return make_gtk_app_builder(argc, argv); };
  auto handler = std::make_shared<StartBenchHandler>();
  options.command_handler = handler;
  // ORV_BENCH_PROGRAM_SETUP=1: the program's own setup hook (the data folder, the session migrations, the
  // built-in skills) in the fresh home, as at a first start; otherwise the bare default hook.
  char const* program_setup = std::getenv("ORV_BENCH_PROGRAM_SETUP");
  bool const with_program_setup = program_setup != nullptr && std::string(program_setup) == "1";
  if (with_program_setup) {
    setenv("HOME", folder, 1);
    // A box would wait for a click on the virtual display: its text goes to the output instead.
    (void)set_message_box_presenter([](MessageBoxRequest const& request) {
      std::printf("box: %s: %s\n", request.title.c_str(), request.message.c_str());
    });
  }
  options.setup_hook = [handler, with_program_setup](AppHandle& app, AppConfig const& config) {
    handler->set_app(app);
    std::printf("interface exec -> %s: %.1f ms\n", with_program_setup ? "setup hook called" : "main window asked for",
                start_ms());
    if (with_program_setup) {
      Status status = setup_app(app, config, SetupOptions{});
      std::printf("interface exec -> setup hook returned: %.1f ms\n", start_ms());
      return status;
    }
    return default_setup_hook(app, config);
  };
  int code = run_application(std::move(options));
  std::filesystem::remove_all(home);
  return code;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  orv::kStartExec = bench_bridge::exec_moment(argv);
  std::printf("interface exec -> main: %.1f ms\n", orv::start_ms());
  return orv::run_start_bench(argc, argv);
}
