#pragma once

// The main window's place across runs: its position, size and maximised state in a small file of the data
// folder, read once when the window is built and written when a move or resize has settled.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/window_placement.h"
#include "support/result.h"

namespace orv {

// The file holds one small object; anything larger is not the program's.
inline constexpr std::uint64_t kMaxWindowStateBytes = 4096;

// {"x":..,"y":..,"width":..,"height":..,"maximized":..}: integers within what a screen can hold, a size of at
// least one pixel. Nothing for anything else (a damaged or foreign file starts the window centred).
std::optional<WindowGeometry> parse_window_state(std::string_view text);
std::string window_state_text(WindowGeometry const& geometry);

// Nothing when the file is missing, too large or not understood.
std::optional<WindowGeometry> load_window_state(std::filesystem::path const& file);

// Writes each new place once (an unchanged place is not written again), atomically.
class WindowStateSaver {
 public:
  explicit WindowStateSaver(std::filesystem::path file, std::optional<WindowGeometry> written = std::nullopt)
      : file_(std::move(file)), written_(written) {}
  Status save(WindowGeometry const& geometry);

 private:
  std::filesystem::path file_;
  std::optional<WindowGeometry> written_;
};

}  // namespace orv
