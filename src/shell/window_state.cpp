/*
 * Turns the main window's place into a small JSON text and back, and keeps it in a file. Loading
 * caps the file size, then parses strictly: one bad member discards the whole place instead of
 * mixing stored and default values. The saver remembers the last place it wrote and skips the
 * write when the same one comes again.
 */
#include "shell/window_state.h"

#include <fmt/format.h>

#include "support/files.h"
#include "support/json.h"

namespace orv {
namespace {

// Far beyond any arrangement of monitors, and small enough that a position plus a size cannot overflow.
constexpr std::int64_t kMaxCoordinate = 1 << 20;
// The largest position plus the largest size is 1048576 + 65536 = 1114112, well within an int.
constexpr std::int64_t kMaxExtent = 1 << 16;

std::optional<int> integer_member(Json const& object, char const* key, std::int64_t low, std::int64_t high) {
  auto member = object.find(key);
  if (member == object.end() || !member->is_number_integer()) {
    return std::nullopt;
  }
  // The range is checked on 64 bits, before the value is narrowed to int.
  std::int64_t const value = member->get<std::int64_t>();
  if (value < low || value > high) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

std::optional<WindowGeometry> parse_window_state(std::string_view text) {
  if (text.size() > kMaxWindowStateBytes) {
    return std::nullopt;
  }
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  Json const& object = *parsed;
  auto x = integer_member(object, "x", -kMaxCoordinate, kMaxCoordinate);
  auto y = integer_member(object, "y", -kMaxCoordinate, kMaxCoordinate);
  auto width = integer_member(object, "width", 1, kMaxExtent);
  auto height = integer_member(object, "height", 1, kMaxExtent);
  if (!x || !y || !width || !height) {
    return std::nullopt;
  }
  bool maximized = false;
  // A missing "maximized" means false, but one of another type refuses the whole text.
  if (auto member = object.find("maximized"); member != object.end()) {
    if (!member->is_boolean()) {
      return std::nullopt;
    }
    maximized = member->get<bool>();
  }
  return WindowGeometry{*x, *y, *width, *height, maximized};
}

std::string window_state_text(WindowGeometry const& geometry) {
  // Doubled braces print as single ones, and a bool prints as true or false, which is valid JSON.
  return fmt::format("{{\"x\":{},\"y\":{},\"width\":{},\"height\":{},\"maximized\":{}}}\n", geometry.x, geometry.y,
                     geometry.width, geometry.height, geometry.maximized);
}

std::optional<WindowGeometry> load_window_state(std::filesystem::path const& file) {
  auto text = read_file_capped(file, kMaxWindowStateBytes);
  if (!text) {
    return std::nullopt;
  }
  return parse_window_state(*text);
}

Status WindowStateSaver::save(WindowGeometry const& geometry) {
  if (written_ == geometry) {
    return ok();
  }
  ORV_TRY(write_file_atomic(file_, window_state_text(geometry), 0600));
  // Remembered only after the write succeeded, so saving the same place after a failure tries
  // again.
  written_ = geometry;
  return ok();
}

}  // namespace orv
