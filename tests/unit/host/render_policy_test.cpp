/*
 * Checks how the name of the GL renderer decides on hardware acceleration, and how a text setting
 * can force that choice or leave it open.
 */
#include "host/render_policy.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// The words "LLVM" and "Mesa" occur in accelerated and unaccelerated rows alike, so neither can
// mark a software renderer by itself.
TEST(RenderPolicy, AccelerationOnlyWithAHardwareRenderer) {
  std::pair<std::optional<std::string_view>, bool> const cases[] = {
      {"llvmpipe (LLVM 19.1.7, 256 bits)", false},
      {"Mesa Software Rasterizer", false},
      {"Google SwiftShader", false},
      {"softpipe", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 19.1.7, DRM 3.57)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", true},
      {std::nullopt, false},  // no GL context at all
      {"", false},
  };
  for (auto const& [renderer, accelerated] : cases) {
    EXPECT_EQ(use_hardware_acceleration(renderer), accelerated) << renderer.value_or("(no GL)");
  }
}

// An empty optional means no override, which differs from false. Words match in any case but only
// as a whole: "on " with its trailing space forces nothing.
TEST(RenderPolicy, TheVariableForcesEitherWayOrLeavesTheChoiceToTheMachine) {
  std::pair<std::string_view, std::optional<bool>> const cases[] = {
      {"1", true},   {"on", true},   {"ALWAYS", true}, {"0", false},          {"off", false},
      {"Never", false}, {"", std::nullopt}, {"maybe", std::nullopt}, {"on ", std::nullopt},
  };
  for (auto const& [value, forced] : cases) {
    EXPECT_EQ(hardware_acceleration_override(value), forced) << value;
  }
}

}  // namespace
}  // namespace orv
