#include "host/window_placement.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

constexpr WindowRect kScreen{0, 0, 1920, 1080};

TEST(WindowPlacement, ANewWindowCascadesFromTheOneThatOpenedIt) {
  WindowRect const main{100, 80, 1180, 720};
  std::vector<WindowPoint> taken{{100, 80}};
  WindowPoint const first = cascade_position(main, 1180, 720, taken, kScreen);
  EXPECT_EQ(first, (WindowPoint{100 + kCascadeStep, 80 + kCascadeStep}));

  // A second window from the same one does not land on the first.
  taken.push_back(first);
  EXPECT_EQ(cascade_position(main, 1180, 720, taken, kScreen),
            (WindowPoint{100 + 2 * kCascadeStep, 80 + 2 * kCascadeStep}));
}

TEST(WindowPlacement, ACascadeThatWouldLeaveTheWorkAreaStartsAgainAtItsCorner) {
  WindowRect const workarea{0, 30, 1600, 900};
  // One step down and right of this window would run off the area's right edge.
  WindowRect const main{400, 200, 1180, 720};
  std::vector<WindowPoint> taken{{400, 200}};
  EXPECT_EQ(cascade_position(main, 1180, 720, taken, workarea), (WindowPoint{kCascadeStep, 30 + kCascadeStep}));
  // A window larger than the work area goes to its corner.
  EXPECT_EQ(cascade_position(main, 2000, 720, taken, workarea), (WindowPoint{0, 30}));
  // On a second monitor, the cascade stays there.
  WindowRect const right_monitor{1920, 0, 1280, 1024};
  EXPECT_EQ(cascade_position({1950, 100, 1180, 720}, 1180, 720, {}, right_monitor),
            (WindowPoint{1950 + kCascadeStep, 100 + kCascadeStep}));
}

TEST(WindowPlacement, ARememberedPositionIsKeptOnlyWhileItsTopLiesOnAMonitor) {
  std::vector<WindowRect> const monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    WindowGeometry geometry;
    bool restored;
  };
  Case const cases[] = {
      {{200, 150, 1180, 720}, true},
      {{2100, 100, 1180, 720}, true},    // on the second monitor
      {{-1000, 200, 1180, 720}, true},   // partly off the left edge, the rest of its top still on screen
      {{-1150, 200, 1180, 720}, false},  // only 30 px left on screen
      {{3300, 100, 1180, 720}, false},   // right of every monitor (one was unplugged)
      {{200, 1070, 1180, 720}, false},   // its title bar below the bottom edge
      {{200, -600, 1180, 720}, false},   // its title bar above the top
      {{1919, 1030, 1180, 720}, false},  // a corner pixel is not enough
  };
  for (Case const& c : cases) {
    auto restored = restorable_position(c.geometry, monitors);
    EXPECT_EQ(restored.has_value(), c.restored) << c.geometry.x << "," << c.geometry.y;
    if (restored) {
      EXPECT_EQ(*restored, (WindowPoint{c.geometry.x, c.geometry.y}));
    }
  }
  EXPECT_FALSE(restorable_position({200, 150, 1180, 720}, {}));
}

}  // namespace
}  // namespace orv
