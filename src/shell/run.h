#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/app_builder.h"
#include "host/single_instance.h"
#include "host/uri_scheme.h"
#include "support/panic.h"

namespace orv {

// What the run routine puts together. The program gives the GTK host's builder; tests give fakes and
// inject failures.
struct RunOptions {
  std::function<std::unique_ptr<AppBuilder>()> make_builder;
  std::function<AppContext()> generate_context;  // empty: the program's own
  // Given the hook in place before it, returns the hook to install. Empty: keep the standard report.
  std::function<PanicHook(PanicHook previous)> panic_hook;
  std::function<void()> watchdog;             // the start-up watchdog's body; empty: a thread that ends at once
  SchemeHandler video_scheme_handler;         // empty: every request answers 404
  SecondInstanceCallback second_instance;
  SetupHook setup_hook;                       // empty: default_setup_hook
  std::shared_ptr<CommandHandler> command_handler;  // empty: every command is "not found"
  RunEventCallback on_run_event;
  // Links that the user follows in an app window. Empty: open_url_in_browser with the system's launcher.
  ExternalLinkCallback external_link;
  // Shows a start-up failure that ends the process. Empty: the report on standard error.
  std::function<void(std::string const& title, std::string const& message)> report_fatal;
};

inline constexpr std::string_view kBuildFailedTitle = "初始化桌面应用失败";
inline constexpr std::string_view kVideoScheme = "orvenvideo";

// The whole start of the program; returns the exit code the process must end with.
int run_application(RunOptions options);

// Runs the application and ends the process with its exit code. Never returns.
[[noreturn]] void run(RunOptions options);

// Until the setup hook proper exists: opens the configured main window.
Status default_setup_hook(AppHandle& app, AppConfig const& config);

}  // namespace orv
