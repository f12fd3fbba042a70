#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/remote_web_window.h"
#include "host/window_placement.h"
#include "host/state_registry.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// The path resolver's text when the application has no data or resource folder.
inline constexpr std::string_view kUnknownPathText = "unknown path";

// What a window is asked to be when it is created by label.
struct WindowOptions {
  std::string label;
  std::string url;           // a page of the app scheme ("index.html?thread=...") or an absolute address
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool resizable = true;
  bool transparent = false;
  bool visible = true;
  // A window that shows remote pages (a login page): no bridge script, no command handler, no events.
  bool remote_content = false;
  // A remembered place: its size and maximised state are taken, its position only while it lies on a monitor
  // (else the window is centred as `center` asks).
  std::optional<WindowGeometry> restore;
  // Opened from this window: placed a cascade step from it instead of centred, so that both stay visible.
  std::string cascade_from;
  // Told on the main thread where the window is, once a move or resize has settled and when it closes (at the
  // end of the run too); hosts without a display never call it.
  std::function<void(WindowGeometry const&)> geometry_changed;
};

// One step on a built window, as start-up brings the main window up.
enum class WindowStep { Show, Unminimize, Focus };

// The narrow, GTK-free face of the running application that commands and subsystems use. Every method is
// safe to call from any thread: the GTK implementation posts work to the main thread itself. A headless
// implementation serves tests and the command-line invoker.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual StateRegistry& state() = 0;

  // Sends an event to every app window (never to windows showing remote pages). Events keep their order.
  virtual void emit(std::string_view event, Json const& payload) = 0;

  // Runs `work` on the main thread, in posting order, and returns at once.
  virtual void run_on_main_thread(std::function<void()> work) = 0;

  virtual bool has_window(std::string_view label) const = 0;
  virtual Status create_window(WindowOptions const& options) = 0;
  // Shows, unminimises and focuses the window; false when there is none with that label.
  virtual bool focus_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual void set_dark_theme(bool dark) = 0;

  // One step on the window labelled `label`; a failure is the toolkit's text. The default suits hosts
  // without a display: the step succeeds whenever the window exists.
  virtual Status window_step(std::string_view label, WindowStep step) {
    (void)step;
    if (!has_window(label)) {
      return fail("window not found: " + std::string(label));
    }
    return ok();
  }
  // A window of remote pages (WindowOptions.remote_content is implied), looked up by its label. Hosts without
  // a display have none.
  virtual Result<std::shared_ptr<RemoteWebWindow>> create_remote_window(WindowOptions const& options,
                                                                        RemoteWindowHandlers handlers) {
    (void)options;
    (void)handlers;
    return fail("this host cannot show remote pages");
  }
  // Null when there is none with that label (never built, or closed).
  virtual std::shared_ptr<RemoteWebWindow> find_remote_window(std::string_view label) {
    (void)label;
    return nullptr;
  }
  // Whether the screen composites windows with an alpha channel, so that a transparent window shows as
  // such; nothing when it cannot be asked (no display).
  virtual std::optional<bool> is_compositing() const { return std::nullopt; }
  // The version text of the web-view runtime in use ("2.50.6"); nothing when there is none.
  virtual std::optional<std::string> web_runtime_version() const { return std::nullopt; }

  virtual std::filesystem::path app_data_dir() const = 0;
  virtual std::filesystem::path app_log_dir() const = 0;
  virtual std::filesystem::path resource_dir() const = 0;

  // Ends the event loop with `code` (the Exit event runs first).
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace orv
