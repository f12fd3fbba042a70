#pragma once

#include "desktop.h"

#include <atomic>

namespace pf {

// Must run before any other Xlib call of the process: every thread then opens its own connection.
void prepare_x11_threads();

// The desktop of the X server named by the environment (DISPLAY). Each thread talks to the server over its
// own connection, opened on first use and closed when the thread ends; no connection is ever shared.
class X11Desktop final : public Desktop {
 public:
  X11Desktop();

  bool available() const override { return display_available_; }
  bool accessibility_available() override;
  HelperResult<std::vector<WindowHandle>> top_level_windows() override;
  WindowFacts window_facts(WindowHandle window) override;
  std::optional<WindowHandle> foreground_window() override;
  bool request_foreground(WindowHandle window) override;
  std::optional<std::uint32_t> window_pid(WindowHandle window) override;
  Clock& clock() override { return clock_; }

 private:
  bool display_available_ = false;
  std::atomic<bool> accessibility_seen_ = false;
  SteadyClock clock_;
};

}  // namespace pf
