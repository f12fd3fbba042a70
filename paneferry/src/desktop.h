#pragma once

#include "clock.h"
#include "elements.h"
#include "input_event.h"
#include "protocol.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pf {

using WindowHandle = std::uint64_t;

struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A picture of a window: width x height pixels of 4 bytes each (blue, green, red, then a byte that carries no
// meaning), rows top to bottom without padding.
struct PixelBuffer {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// The window manager's own word for a window's type where the platform has one.
enum class WindowTypeHint { none, menu, dialog };

// What the platform reports about one top-level window; every query that failed leaves its default.
struct WindowFacts {
  bool visible = false;         // viewable, or minimized
  std::string title{};          // already cut to 512 UTF-16 units
  std::string class_name{};     // already cut to 256 UTF-16 units
  std::uint32_t pid = 0;
  std::string image_name{};     // last component of the program's path; empty when unknown
  WindowBounds bounds{};
  double dpi = 0;               // 0 when unknown
  bool has_owner = false;
  bool minimized = false;
  std::uint32_t ex_style = 0;   // bit 0x1: modal
  WindowTypeHint type_hint = WindowTypeHint::none;
};

// The desktop as paneferry sees it. One implementation talks to the X server, the other is an in-memory
// desktop for tests. Methods may be called from any worker thread at once.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // False when there is no desktop to drive (no X display); desktop commands then refuse.
  virtual bool available() const = 0;
  // Whether the accessibility bus answers (the `accessibility` of diagnostics).
  virtual bool accessibility_available() = 0;

  // Every top-level window, topmost first.
  virtual HelperResult<std::vector<WindowHandle>> top_level_windows() = 0;
  virtual WindowFacts window_facts(WindowHandle window) = 0;
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // Asks for `window` to become the foreground window; false when the request was refused.
  virtual bool request_foreground(WindowHandle window) = 0;
  virtual std::optional<std::uint32_t> window_pid(WindowHandle window) = 0;

  // Input. The cursor position is in physical pixels of the whole screen; a failure carries the platform's
  // error text. `send_inputs` delivers the events in order as one unit and reports how many went in.
  virtual HelperResult<void> set_cursor_pos(std::int32_t x, std::int32_t y) = 0;
  virtual std::size_t send_inputs(std::span<InputEvent const> events) = 0;
  // The key of the keyboard layout that types `character` (as `VkKeyScanW` answers); none when no key does.
  virtual std::optional<KeyStroke> key_for_character(char32_t character) = 0;

  virtual Clock& clock() = 0;

  // Capture. The rectangle the picture covers (the outer rectangle in root coordinates); none when it cannot
  // be read. `print_window` is the window's own painting, whole even when other windows cover it;
  // `read_screen_area` whatever the screen shows over `rect`. Both answer exactly rect.width x rect.height
  // pixels, or none when they cannot.
  virtual std::optional<WindowBounds> capture_rect(WindowHandle window) { return window_facts(window).bounds; }
  virtual std::optional<PixelBuffer> print_window(WindowHandle window, WindowBounds const& rect) {
    (void)window;
    (void)rect;
    return std::nullopt;
  }
  virtual std::optional<PixelBuffer> read_screen_area(WindowBounds const& rect) {
    (void)rect;
    return std::nullopt;
  }

  // Runs `work` on the accessibility tree of `window`, rooted at the window's element. Fails with
  // "ElementFromHandle: {}" when the window has no tree.
  virtual ElementResult<void> with_elements(WindowHandle window, std::function<void(ElementSession&)> const& work) {
    (void)window;
    (void)work;
    return std::unexpected(std::string{"ElementFromHandle: no accessibility tree on this desktop (0x00000000)"});
  }
};

}  // namespace pf
