#pragma once

// Where windows go on the screen, GTK-free: the cascade of a new window over the one that opened it, and
// whether a remembered position still lies on a monitor.
#include <optional>
#include <span>

namespace orv {

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(WindowRect const&) const = default;
};

// What a window's place was, as it is remembered: the position and size of the window while it was not
// maximised, and whether it was.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(WindowGeometry const&) const = default;
};

// The step between cascaded windows, in logical pixels: enough to show the title bar of the one below.
inline constexpr int kCascadeStep = 36;

struct WindowPoint {
  int x = 0;
  int y = 0;
  bool operator==(WindowPoint const&) const = default;
};

// The top-left corner of a new window of `width` × `height` opened from the window at `anchor`: one step down
// and right of it, further on while another window already sits there (`taken`: the top-left corners of the
// open windows), and back to the work area's top-left (plus a step per pass) where it would leave `workarea`.
WindowPoint cascade_position(WindowRect anchor, int width, int height, std::span<WindowPoint const> taken,
                             WindowRect workarea);

// The remembered position when enough of the window's top (where its title bar is) lies on one of the
// `monitors` to take hold of it; nothing when it lies off every monitor (one was removed or rearranged).
std::optional<WindowPoint> restorable_position(WindowGeometry const& geometry, std::span<WindowRect const> monitors);

}  // namespace orv
