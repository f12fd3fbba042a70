// orvendale-invoke: runs commands of the core without a display, as the interface would call them.
//
//   orvendale-invoke [--data-dir DIR] [--listen SECONDS] [--timeout SECONDS] COMMAND JSON
//   orvendale-invoke [--data-dir DIR] [--listen SECONDS] --script FILE|-
//
// Prints the reply as one JSON line (a failure as its message text, a JSON string), then every event
// emitted meanwhile as a line {"event":NAME,"payload":...}. With --listen it goes on printing events for
// that many seconds after the reply. The reply is awaited for --timeout seconds (120 by default, as a script
// call's); without one by then nothing is printed on standard output. Exit code 0 when the command succeeded,
// 1 when it failed or its reply did not come in time, 2 on misuse.
//
// With --script one process runs the JSON lines of FILE (or of standard input) in order, so that what lives
// in the core between commands (an agent task) lives through the whole script: {"call":NAME,"args":{...}}
// prints its reply line, {"wait":EVENT,"match":{...},"ms":N} waits for a matching event (docs/invoke-script.md).
// Events are printed as they arrive between steps. Exit code 1 when a call failed, a reply or a wait ran
// out of time (the script stops there), 2 on a malformed line (it stops too).

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_runtime/pi_line_reader.h"
#include "host/headless_app.h"
#include "invoke/invoke_script.h"
#include "dispatch/command_dispatcher.h"
#include "shell/command_registration.h"
#include "shell/data_folder.h"
#include "shell/managed_states.h"
#include "shell/run_events.h"
#include "support/serial_queue.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBundleIdentifier = "com.drennovar.vimbrelle";
constexpr std::string_view kUsage =
    "usage: orvendale-invoke [--data-dir DIR] [--listen SECONDS] [--timeout SECONDS] COMMAND JSON\n"
    "       orvendale-invoke [--data-dir DIR] [--listen SECONDS] --script FILE|-\n";

struct InvokeOptions {
  std::optional<fs::path> data_dir;
  double listen_seconds = 0;
  std::chrono::milliseconds reply_limit = kInvokeCallLimit;  // the single command's
  std::optional<std::string> script;  // FILE, or "-" for standard input
  std::string command;
  std::string arguments;
};

std::optional<InvokeOptions> parse_options(int argc, char** argv) {
  InvokeOptions options;
  std::vector<std::string> positional;
  bool timeout_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if ((argument == "--data-dir" || argument == "--listen" || argument == "--timeout" || argument == "--script") &&
        i + 1 < argc) {
      std::string_view value = argv[++i];
      if (argument == "--script") {
        options.script = std::string(value);
        continue;
      }
      if (argument == "--data-dir") {
        options.data_dir = fs::path(std::string(value));
        continue;
      }
      double seconds = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || !(seconds >= 0)) {
        return std::nullopt;
      }
      if (argument == "--listen") {
        options.listen_seconds = seconds;
        continue;
      }
      // A positive number of seconds up to a script step's longest limit, counted in whole milliseconds.
      if (!(seconds > 0) || seconds * 1000 > static_cast<double>(kMaxInvokeStepLimit.count())) return std::nullopt;
      options.reply_limit = std::max(std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
      timeout_given = true;
      continue;
    }
    if (argument.starts_with("--")) {
      return std::nullopt;
    }
    positional.emplace_back(argument);
  }
  if (options.script) {
    // A script's calls carry their own limits.
    return positional.empty() && !timeout_given ? std::optional(options) : std::nullopt;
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

// The application as the program sets it up before the interface can call, and its dispatcher.
// `taken` says whether this process holds the data folder; without it nothing else is set up.
struct InvokeCore {
  explicit InvokeCore(InvokeOptions const& options) : app(app_paths(options)) {
    if (!options.data_dir) {
      fmt::print(stderr, "orvendale-invoke: using the data folder {}\n", app.app_data_dir().string());
    }
    // One process per data folder: a second one would rotate and revoke this one's login.
    taken = take_data_folder(app, app.app_data_dir());
    if (!taken) {
      fmt::print(stderr, "orvendale-invoke: {}\n", taken.error());
      return;
    }
    manage_startup_states(app.state());
    // What the program's setup hook places before the interface can call.
    manage_command_states(app);
    DispatcherOptions dispatcher_options;
    register_all_commands(dispatcher_options.handlers);
    dispatcher_options.on_panic = [](std::string_view command, std::string_view what) {
      fmt::print(stderr, "orvendale-invoke: command {} panicked: {}\n", command, what);
    };
    dispatcher.emplace(app, std::move(dispatcher_options));
  }

  HeadlessApp app;
  Status taken;
  std::optional<CommandDispatcher> dispatcher;
  // The host's IPC thread: synchronous commands run there, so the caller's wait for a reply stays bounded.
  SerialQueue& ipc = SerialQueue::start("invoke-ipc");
};

// A reply did not come: the command may still run and refer to the core, so the process ends here without
// unwinding it (the program's exit event has run).
[[noreturn]] void end_without_reply(InvokeCore& core, std::size_t& printed, int code) {
  print_events_from(core.app, printed);
  core.app.on_main_thread([&core] { on_run_event(core.app, RunEvent{RunEventKind::Exit}); });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void listen_then_exit(HeadlessApp& app, InvokeOptions const& options, std::size_t& printed) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(options.listen_seconds));
  while (std::chrono::steady_clock::now() < deadline) {
    app.wait_for_events_beyond(printed, deadline);
    print_events_from(app, printed);
  }
  // As the host delivers it: on the main thread.
  app.on_main_thread([&app] { on_run_event(app, RunEvent{RunEventKind::Exit}); });
}

// Runs one call and prints its reply; empty when no reply came within its limit.
std::optional<bool> run_call(InvokeCore& core, InvokeCall call, std::size_t& printed) {
  auto replied = std::make_shared<std::promise<Result<OrderedJson>>>();
  auto reply = replied->get_future();
  auto const deadline = std::chrono::steady_clock::now() + call.limit;
  core.ipc.post([&core, replied, request = CommandRequest{call.name, std::move(call.args), "main", "app://localhost"}]() mutable {
    core.dispatcher->handle(std::move(request), [replied](Result<OrderedJson> result) { replied->set_value(std::move(result)); });
  });
  if (reply.wait_until(deadline) != std::future_status::ready) {
    fmt::print(stderr, "orvendale-invoke: no reply to {} within {} ms\n", call.name, call.limit.count());
    return std::nullopt;
  }
  auto result = reply.get();
  fmt::print("{}\n", to_compact_json(result ? *result : OrderedJson(result.error())));
  print_events_from(core.app, printed);
  return result.has_value();
}

// Waits for the first matching event after the one the previous wait matched.
bool run_wait(InvokeCore& core, InvokeWait const& wait, std::size_t& cursor, std::size_t& printed) {
  auto const deadline = std::chrono::steady_clock::now() + wait.limit;
  for (;;) {
    auto const events = core.app.events();
    for (std::size_t i = cursor; i < events.size(); ++i) {
      if (events[i].name == wait.event && invoke_payload_matches(events[i].payload, wait.match)) {
        cursor = i + 1;
        print_events_from(core.app, printed);
        return true;
      }
    }
    cursor = events.size();
    print_events_from(core.app, printed);
    if (std::chrono::steady_clock::now() >= deadline) {
      fmt::print(stderr, "orvendale-invoke: no {} event matching {} within {} ms\n", wait.event,
                 to_compact_json(wait.match), wait.limit.count());
      return false;
    }
    core.app.wait_for_events_beyond(events.size(), deadline);
  }
}

int run_script(InvokeOptions const& options) {
  UniqueFd input(*options.script == "-" ? ::dup(STDIN_FILENO) : ::open(options.script->c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) {
    fmt::print(stderr, "orvendale-invoke: cannot read the script {}\n", *options.script);
    return 2;
  }
  InvokeCore core(options);
  if (!core.taken) return 1;
  PiLineReader lines(std::move(input), kMaxInvokeScriptLineBytes);
  std::size_t printed = 0;
  std::size_t cursor = 0;
  bool all_succeeded = true;
  int stopped = 0;
  for (std::size_t number = 1; stopped == 0; ++number) {
    auto line = lines.next_line();
    if (!line) {
      fmt::print(stderr, "orvendale-invoke: script line {}: {}\n", number, line.error());
      stopped = 2;
      break;
    }
    if (!*line) break;
    if ((*line)->find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto step = parse_invoke_script_line(**line);
    if (!step) {
      fmt::print(stderr, "orvendale-invoke: script line {}: {}\n", number, step.error());
      stopped = 2;
      break;
    }
    if (auto* call = std::get_if<InvokeCall>(&*step)) {
      auto const succeeded = run_call(core, std::move(*call), printed);
      if (!succeeded) end_without_reply(core, printed, 1);
      if (!*succeeded) all_succeeded = false;
    } else if (!run_wait(core, std::get<InvokeWait>(*step), cursor, printed)) {
      stopped = 1;
    }
  }
  print_events_from(core.app, printed);
  if (stopped == 0) {
    listen_then_exit(core.app, options, printed);
  } else {
    core.app.on_main_thread([&core] { on_run_event(core.app, RunEvent{RunEventKind::Exit}); });
  }
  if (stopped != 0) return stopped;
  return all_succeeded ? 0 : 1;
}

int invoke(InvokeOptions const& options) {
  if (options.script) return run_script(options);
  auto arguments = parse_json(options.arguments);
  if (!arguments) {
    fmt::print(stderr, "orvendale-invoke: the arguments are not JSON: {}\n", arguments.error());
    return 2;
  }

  InvokeCore core(options);
  if (!core.taken) return 1;
  std::size_t printed = 0;
  auto const succeeded = run_call(core, InvokeCall{options.command, std::move(*arguments), options.reply_limit}, printed);
  if (!succeeded) end_without_reply(core, printed, 1);
  listen_then_exit(core.app, options, printed);
  return *succeeded ? 0 : 1;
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
