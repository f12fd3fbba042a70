#include <algorithm>
#include <cmath>

#include "context/app_context.h"

namespace orv {

// A teal rounded square with a white ring: the 32 × 32 rendering of the product mark.
WindowIcon default_window_icon() {
  constexpr int kSize = 32;
  WindowIcon icon{.width = kSize, .height = kSize, .rgba = std::vector<std::uint8_t>(kSize * kSize * 4)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double const cx = x + 0.5 - kSize / 2.0;
      double const cy = y + 0.5 - kSize / 2.0;
      // Distance outside a 12-pixel square with 5-pixel corners (negative inside).
      double const qx = std::max(std::abs(cx) - 10.0, 0.0);
      double const qy = std::max(std::abs(cy) - 10.0, 0.0);
      double const outside = std::hypot(qx, qy) - 5.0;
      double const coverage = std::clamp(0.5 - outside, 0.0, 1.0);
      double const ring = std::clamp(2.2 - std::abs(std::hypot(cx, cy) - 7.5), 0.0, 1.0);
      double const shade = 1.0 - (y / double(kSize)) * 0.35;
      auto channel = [&](double base) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(base * shade * (1 - ring) + 255 * ring, 0.0, 255.0)));
      };
      std::uint8_t* pixel = &icon.rgba[static_cast<std::size_t>((y * kSize + x) * 4)];
      pixel[0] = channel(24);
      pixel[1] = channel(150);
      pixel[2] = channel(150);
      pixel[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return icon;
}

}  // namespace orv
