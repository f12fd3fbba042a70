// orvendale-invoke: runs one command of the core without a display, as the interface would call it.
//
//   orvendale-invoke [--data-dir DIR] [--listen SECONDS] COMMAND JSON
//
// Prints the reply as one JSON line (a failure as its message text, a JSON string), then every event
// emitted meanwhile as a line {"event":NAME,"payload":...}. With --listen it goes on printing events for
// that many seconds after the reply. Exit code 0 when the command succeeded, 1 when it failed, 2 on misuse.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/headless_app.h"
#include "shell/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/data_folder.h"
#include "shell/managed_states.h"
#include "shell/run_events.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBundleIdentifier = "com.drennovar.vimbrelle";
constexpr std::string_view kUsage = "usage: orvendale-invoke [--data-dir DIR] [--listen SECONDS] COMMAND JSON\n";

struct InvokeOptions {
  std::optional<fs::path> data_dir;
  double listen_seconds = 0;
  std::string command;
  std::string arguments;
};

std::optional<InvokeOptions> parse_options(int argc, char** argv) {
  InvokeOptions options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if ((argument == "--data-dir" || argument == "--listen") && i + 1 < argc) {
      std::string_view value = argv[++i];
      if (argument == "--data-dir") {
        options.data_dir = fs::path(std::string(value));
        continue;
      }
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.listen_seconds);
      if (error != std::errc() || end != value.data() + value.size() || options.listen_seconds < 0) {
        return std::nullopt;
      }
      continue;
    }
    if (argument.starts_with("--")) {
      return std::nullopt;
    }
    positional.emplace_back(argument);
  }
  if (positional.size() != 2) {
    return std::nullopt;
  }
  options.command = positional[0];
  options.arguments = positional[1];
  return options;
}

fs::path home_relative(char const* variable, char const* fallback) {
  if (char const* value = std::getenv(variable); value != nullptr && *value != '\0') {
    return value;
  }
  char const* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / fallback;
}

HeadlessApp::Paths app_paths(InvokeOptions const& options) {
  std::error_code error;
  auto executable = fs::read_symlink("/proc/self/exe", error);
  HeadlessApp::Paths paths;
  paths.resource_dir = (error ? fs::current_path(error) : executable.parent_path()) / "resources";
  if (options.data_dir) {
    paths.app_data_dir = *options.data_dir / "data";
    paths.app_log_dir = *options.data_dir / "logs";
  } else {
    // The program's own folders.
    paths.app_data_dir = home_relative("XDG_DATA_HOME", ".local/share") / kBundleIdentifier;
    paths.app_log_dir = home_relative("XDG_STATE_HOME", ".local/state") / kBundleIdentifier / "logs";
  }
  return paths;
}

void print_events_from(HeadlessApp const& app, std::size_t& printed) {
  auto events = app.events();
  for (; printed < events.size(); ++printed) {
    Json line = {{"event", events[printed].name}, {"payload", events[printed].payload}};
    fmt::print("{}\n", to_compact_json(line));
  }
  std::fflush(stdout);
}

int invoke(InvokeOptions const& options) {
  auto arguments = parse_json(options.arguments);
  if (!arguments) {
    fmt::print(stderr, "orvendale-invoke: the arguments are not JSON: {}\n", arguments.error());
    return 2;
  }

  HeadlessApp app(app_paths(options));
  if (!options.data_dir) {
    fmt::print(stderr, "orvendale-invoke: using the data folder {}\n", app.app_data_dir().string());
  }
  // One process per data folder: a second one would rotate and revoke this one's login.
  if (auto taken = take_data_folder(app, app.app_data_dir()); !taken) {
    fmt::print(stderr, "orvendale-invoke: {}\n", taken.error());
    return 1;
  }
  manage_startup_states(app.state());
  // What the program's setup hook places before the interface can call.
  manage_command_states(app);
  DispatcherOptions dispatcher_options;
  register_all_commands(dispatcher_options.handlers);
  dispatcher_options.on_panic = [](std::string_view command, std::string_view what) {
    fmt::print(stderr, "orvendale-invoke: command {} panicked: {}\n", command, what);
  };
  CommandDispatcher dispatcher(app, std::move(dispatcher_options));

  std::promise<Result<Json>> replied;
  auto reply = replied.get_future();
  dispatcher.handle(CommandRequest{options.command, std::move(*arguments), "main", "app://localhost"},
                    [&replied](Result<Json> result) { replied.set_value(std::move(result)); });
  auto result = reply.get();
  fmt::print("{}\n", to_compact_json(result ? *result : Json(result.error())));

  std::size_t printed = 0;
  print_events_from(app, printed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(options.listen_seconds));
  while (std::chrono::steady_clock::now() < deadline) {
    app.wait_for_events_beyond(printed, deadline);
    print_events_from(app, printed);
  }

  on_run_event(app, RunEvent{RunEventKind::Exit});
  return result ? 0 : 1;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  auto options = orv::parse_options(argc, argv);
  if (!options) {
    std::fputs(orv::kUsage.data(), stderr);
    return 2;
  }
  int code = orv::invoke(*options);
  std::fflush(stdout);
  std::fflush(stderr);
  // The pools are never joined and may still run tasks: end without static destructors under their feet.
  std::_Exit(code);
}
