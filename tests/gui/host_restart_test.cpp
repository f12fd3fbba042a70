// A restart requested through the process plugin: the Exit event runs first, then the program starts anew
// in the same process id and takes the single-instance lock again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "context/app_context.h"
#include "host/gtk_host.h"
#include "host/single_instance.h"
#include "shell/run.h"

namespace orv {
namespace {

constexpr char kMarkerVariable[] = "ORV_RESTART_MARKER";

std::string read_marker(std::filesystem::path const& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(HostRestart, TheProgramStartsAnewAfterTheExitEvent) {
  if (char const* marker = std::getenv(kMarkerVariable)) {
    // The restarted program: same process, lock free again, after the Exit event of the first run.
    auto instance = SingleInstance::start(kBundleIdentifier, HandOver{{"again"}, "/"});
    bool primary = instance && (*instance)->role() == SingleInstance::Role::Primary;
    std::string before = read_marker(marker);
    bool exit_event_ran = before == "exit " + std::to_string(getpid()) + "\n";
    std::fprintf(stderr, "restarted: exit event %s, lock %s\n", exit_event_ran ? "ran" : "missing",
                 primary ? "taken" : "not taken");
    std::filesystem::remove_all(std::filesystem::path(marker).parent_path());
    std::_Exit(exit_event_ran && primary ? 0 : 1);
  }

  char pattern[] = "/tmp/orv-restart-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path home = pattern;
  std::filesystem::path marker = home / "marker";
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv(kMarkerVariable, marker.c_str(), 1);

  std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {executable.data(), nullptr};
  RunOptions options;
  options.make_builder = [&] { return make_gtk_app_builder(1, argv); };
  options.setup_hook = [](AppHandle&, AppConfig const&) { return ok(); };
  options.on_run_event = [&](AppHandle& app, RunEvent const& event) {
    if (event.kind == RunEventKind::Ready) {
      app.restart();
    } else if (event.kind == RunEventKind::Exit) {
      std::ofstream(marker) << "exit " << getpid() << "\n";
    }
  };
  int code = run_application(std::move(options));
  ADD_FAILURE() << "the run ended with " << code << " instead of restarting";
}

}  // namespace
}  // namespace orv
