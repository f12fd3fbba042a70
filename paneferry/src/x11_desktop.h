#pragma once

#include "atspi_elements.h"
#include "desktop.h"

#include <atomic>
#include <chrono>
#include <map>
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
  // The longest a capture waits for a window mapped before the helper started to paint its picture again.
  static constexpr std::chrono::milliseconds kFirstPaintWait{3000};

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
  // How long diagnostics waits for the accessibility backend's start (the bus check and libatspi's).
  static constexpr std::chrono::milliseconds kAccessibilityStartWait{5000};
  // Where the window's content lies on the screen: its X window's origin inside any frame it draws itself.
  ContentOrigin content_origin(WindowHandle window);

  // Started with the desktop, so the session's accessibility is switched on before the first look.
  std::unique_ptr<AtspiElements> elements_;
  bool display_available_ = false;
  // A top-level mapped before the redirection began whose client has not painted since: its picture starts as
  // a copy of what the screen showed over it (a window covering it, say), which is not the window's painting.
  // `damage` reports the client's first drawing; `waited_out` is set once a capture waited for it in vain.
  struct Unpainted {
    unsigned long client = 0;
    unsigned long damage = 0;
    bool waited_out = false;
  };
  // Waits, `kFirstPaintWait` at most, until the top-level has painted since the redirection: false when it
  // still has not, and at once for a top-level whose wait already ran out once.
  bool await_first_paint(unsigned long top_level);
  // Reads the events of `redirect_display_` that came so far; under `unpainted_mutex_`.
  void read_paint_events();

  // The connection that holds the top-levels' redirection and the Damage objects of `unpainted_`: touched by
  // the constructor and destructor, and otherwise only under `unpainted_mutex_`.
  ::_XDisplay* redirect_display_ = nullptr;
  bool composite_ = false;
  int damage_event_base_ = 0;
  std::mutex unpainted_mutex_;
  std::map<unsigned long, Unpainted> unpainted_;  // by top-level
  // Keys found through the layout, named by the virtual-key codes above 0xFF handed out for them.
  std::mutex layout_keys_mutex_;
  std::vector<unsigned char> layout_keys_;
  SteadyClock clock_;
};

}  // namespace pf
