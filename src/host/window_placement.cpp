#include "host/window_placement.h"

#include <algorithm>
#include <cstdlib>

namespace orv {
namespace {

// How much of the window's top strip must be on a monitor to count as on it.
constexpr int kTitleStripHeight = 40;
constexpr int kMinVisibleWidth = 96;
constexpr int kMinVisibleHeight = 24;

bool is_taken(WindowPoint point, std::span<WindowPoint const> taken) {
  return std::any_of(taken.begin(), taken.end(), [&](WindowPoint other) {
    return std::abs(other.x - point.x) < kCascadeStep / 2 && std::abs(other.y - point.y) < kCascadeStep / 2;
  });
}

bool fits(WindowPoint point, int width, int height, WindowRect area) {
  return point.x + width <= area.x + area.width && point.y + height <= area.y + area.height;
}

}  // namespace

WindowPoint cascade_position(WindowRect anchor, int width, int height, std::span<WindowPoint const> taken,
                             WindowRect workarea) {
  WindowPoint point{anchor.x + kCascadeStep, anchor.y + kCascadeStep};
  int pass = 0;
  // Bounded: a screen full of windows ends with the last candidate rather than a search without end.
  for (int tries = 0; tries < 64; ++tries) {
    if (!fits(point, width, height, workarea)) {
      ++pass;
      point = {workarea.x + pass * kCascadeStep, workarea.y + pass * kCascadeStep};
      if (!fits(point, width, height, workarea)) {
        // A window larger than the work area: its top-left corner, where its title bar stays reachable.
        return {workarea.x, workarea.y};
      }
    }
    if (!is_taken(point, taken)) {
      return point;
    }
    point = {point.x + kCascadeStep, point.y + kCascadeStep};
  }
  return point;
}

std::optional<WindowPoint> restorable_position(WindowGeometry const& geometry, std::span<WindowRect const> monitors) {
  for (WindowRect const& monitor : monitors) {
    int const left = std::max(geometry.x, monitor.x);
    int const right = std::min(geometry.x + geometry.width, monitor.x + monitor.width);
    int const top = std::max(geometry.y, monitor.y);
    int const bottom = std::min(geometry.y + kTitleStripHeight, monitor.y + monitor.height);
    if (right - left >= kMinVisibleWidth && bottom - top >= kMinVisibleHeight) {
      return WindowPoint{geometry.x, geometry.y};
    }
  }
  return std::nullopt;
}

}  // namespace orv
