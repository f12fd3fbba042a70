// Start of the real interface, built into the program: from the program's first instruction to the first
// command the interface sends (its effects run once React has committed the
// first render). The core is played for the three commands the interface asks at start, as a signed-out
// installation. Compare with `FLOOR_LOAD_ONLY=1 bench_bridge_floor` (exec to load-finished of a bare page)
// in the same session; alternate the two. Run under a display:
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- build/dev/bench/bench_interface_start
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include "bench/bridge_bench_common.h"
#include "context/app_context.h"
#include "host/gtk_host.h"
#include "shell/run.h"

namespace orv {
namespace {

using StartClock = std::chrono::steady_clock;
StartClock::time_point const kStartExec = StartClock::now();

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
            seen_.contains("sync_app_appearance");
      ended_ = ended_ || all;
    }
    if (first) {
      std::printf("interface exec -> first command (%s): %.1f ms\n", request.name.c_str(), start_ms());
      std::fflush(stdout);
    }
    if (request.name == "provider_get") {
      reply(Json{{"baseUrl", ""},       {"configured", false}, {"billingAuthenticated", false},
                 {"username", nullptr}, {"points", nullptr},   {"expiresAt", nullptr},
                 {"avatarUrl", nullptr}, {"identities", nullptr}});
    } else if (request.name == "take_pending_open_targets") {
      reply(Json::array());
    } else if (request.name == "sync_app_appearance") {
      reply(Json(nullptr));
    } else {
      reply(fail("Command " + request.name + " not found"));
    }
    if (all) {
      std::printf("interface exec -> start commands all asked: %.1f ms\n", start_ms());
      bench_bridge::print_tree_memory("the program with its interface");
      kill(getpid(), SIGTERM);
    }
  }

 private:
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
  options.command_handler = std::make_shared<StartBenchHandler>();
  options.setup_hook = [](AppHandle& app, AppConfig const& config) {
    std::printf("interface exec -> main window asked for: %.1f ms\n", start_ms());
    return default_setup_hook(app, config);
  };
  int code = run_application(std::move(options));
  std::filesystem::remove_all(home);
  return code;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) { return orv::run_start_bench(argc, argv); }
