/*
 * Decides from strings alone whether web views use the GPU: the override value and the renderer
 * name are lowercased first, so case does not matter.
 */
#include "host/render_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace orv {
namespace {

std::string render_policy_lower(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned because std::tolower() is undefined for negative values other than
  // EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

bool is_software_gl_renderer(std::string_view renderer) {
  constexpr std::array<std::string_view, 6> kSoftwareRendererNames = {
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "lavapipe"};
  std::string const lower = render_policy_lower(renderer);
  // Matches anywhere inside the name, so "Mesa LLVMpipe" counts as software.
  return std::ranges::any_of(kSoftwareRendererNames,
                             [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

std::optional<bool> hardware_acceleration_override(std::string_view value) {
  std::string const lower = render_policy_lower(value);
  if (lower == "1" || lower == "on" || lower == "always") {
    return true;
  }
  if (lower == "0" || lower == "off" || lower == "never") {
    return false;
  }
  return std::nullopt;
}

bool use_hardware_acceleration(std::optional<std::string_view> renderer) {
  // An empty name counts as no renderer and gives false.
  return renderer.has_value() && !renderer->empty() && !is_software_gl_renderer(*renderer);
}

}  // namespace orv
