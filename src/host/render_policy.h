#pragma once

#include <optional>
#include <string_view>

namespace orv {

// The environment variable that overrides the web views' hardware acceleration: "1", "on" or "always" turn
// it on, "0", "off" or "never" turn it off; anything else leaves the decision to the machine.
inline constexpr char const* kHardwareAccelerationVariable = "ORVENDALE_HARDWARE_ACCELERATION";

// Whether a GL renderer name is a software rasteriser (Mesa's llvmpipe, softpipe and swrast, SwiftShader...).
bool is_software_gl_renderer(std::string_view renderer);

// What the environment variable's value asks for: on, off, or nothing when it is not understood.
std::optional<bool> hardware_acceleration_override(std::string_view value);

// Whether the web views composite with the GPU, from the GL renderer's name (none when no GL context could
// be made). With a software renderer (Xvfb, a machine without a GPU driver) accelerated compositing costs
// memory and start time and gains nothing; with none at all it cannot work.
bool use_hardware_acceleration(std::optional<std::string_view> renderer);

}  // namespace orv
