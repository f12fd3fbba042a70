#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "host/app_config.h"
#include "host/app_handle.h"
#include "host/command_bridge.h"
#include "host/plugin.h"
#include "host/run_event.h"
#include "host/state_registry.h"
#include "host/uri_scheme.h"
#include "support/result.h"

namespace orv {

// Runs on the main thread once the event loop is up, before the Ready event. Its own fatal failures end the
// process inside it; a returned failure ends the program with exit code 1.
using SetupHook = std::function<Status(AppHandle& app, AppConfig const& config)>;
// On the main thread, once per run event, in loop order.
using RunEventCallback = std::function<void(AppHandle& app, RunEvent const& event)>;

// On the main thread, when a window starts loading a page (a first load or a reload).
using PageLoadCallback = std::function<void(AppHandle& app, std::string_view window_label)>;

// On the main thread, with an http or https address that the user followed in an app window: the window
// itself stays on its page, the link is for the system's browser.
using ExternalLinkCallback = std::function<void(std::string_view url)>;

// The built application: owns the event loop.
class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle& handle() = 0;
  // Runs the setup hook, the Ready event, the loop until it ends, then the Exit event and the plugins' exit
  // work. Returns the loop's exit code. Must be called on the main thread.
  virtual int run(RunEventCallback callback) = 0;
};

// The build ended the process's start before anything was set up (a second instance handed over).
struct EndProcess {
  int exit_code = 0;
};
using BuildOutcome = std::variant<std::unique_ptr<Application>, EndProcess>;

// Platform plugins whose implementations need the desktop toolkit.
enum class PlatformPlugin { Notifications, Dialogs, Clipboard };

// Describes the application to the host, then builds it. Everything is called on the main thread.
class AppBuilder {
 public:
  virtual ~AppBuilder() = default;

  virtual void register_uri_scheme(std::string scheme, SchemeHandler handler) = 0;
  virtual void plugin(std::unique_ptr<Plugin> plugin) = 0;
  virtual std::unique_ptr<Plugin> make_platform_plugin(PlatformPlugin kind) = 0;

  // The managed state that the built application will own, in registration order.
  virtual StateRegistry& state() = 0;
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    return state().manage(std::move(object));
  }

  virtual void setup(SetupHook hook) = 0;
  virtual void command_handler(std::shared_ptr<CommandHandler> handler) = 0;
  // Hosts without pages never call it.
  virtual void on_page_load_started(PageLoadCallback callback) { (void)callback; }
  virtual void on_external_link(ExternalLinkCallback callback) { (void)callback; }

  // A failure is one text (the toolkit cannot start, a plugin failed).
  virtual Result<BuildOutcome> build(AppContext context) = 0;
};

}  // namespace orv
