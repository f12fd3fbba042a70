#pragma once

#include "atspi_elements.h"
#include "desktop.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct _XDisplay;  // Xlib's Display, without its macros in every includer

namespace pf {

// Must run before any other Xlib call of the process: every thread then opens its own connection.
void prepare_x11_threads();

// The desktop of the X server named by the environment (DISPLAY). Each thread talks to the server over its
// own connection, opened on first use and closed when the thread ends; no connection is ever shared.
class X11Desktop final : public Desktop {
 public:
  X11Desktop();
  ~X11Desktop() override;
  X11Desktop(X11Desktop const&) = delete;
  X11Desktop& operator=(X11Desktop const&) = delete;

  bool available() const override { return display_available_; }
  bool accessibility_available() override;
  HelperResult<std::vector<WindowHandle>> top_level_windows() override;
  WindowFacts window_facts(WindowHandle window) override;
  std::optional<WindowHandle> foreground_window() override;
  bool request_foreground(WindowHandle window) override;
  std::optional<std::uint32_t> window_pid(WindowHandle window) override;
  HelperResult<void> set_cursor_pos(std::int32_t x, std::int32_t y) override;
  std::size_t send_inputs(std::span<InputEvent const> events) override;
  std::optional<KeyStroke> key_for_character(char32_t character) override;
  Clock& clock() override { return clock_; }
  ElementResult<void> with_elements(WindowHandle window, std::function<void(ElementSession&)> const& work) override;
  // Capture through the Composite extension (the window's own picture) and the root window (the screen), by
  // MIT-SHM when the server offers it.
  std::optional<WindowBounds> capture_rect(WindowHandle window) override;
  std::optional<PixelBuffer> print_window(WindowHandle window, WindowBounds const& rect) override;
  std::optional<PixelBuffer> read_screen_area(WindowBounds const& rect) override;

 private:
  std::once_flag elements_started_;
  std::unique_ptr<AtspiElements> elements_;
  bool display_available_ = false;
  // The connection that holds the top-levels' redirection; touched only by the constructor and destructor.
  ::_XDisplay* redirect_display_ = nullptr;
  bool composite_ = false;
  std::atomic<bool> accessibility_seen_ = false;
  // Keys found through the layout, named by the virtual-key codes above 0xFF handed out for them.
  std::mutex layout_keys_mutex_;
  std::vector<unsigned char> layout_keys_;
  SteadyClock clock_;
};

}  // namespace pf
