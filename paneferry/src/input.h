#pragma once

#include "desktop.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pf {

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(ScreenPoint const&) const = default;
};

// A JSON number as a screen coordinate: rounded half away from zero, saturated to 32 bits. None for
// anything that is not a number.
std::optional<std::int32_t> screen_coordinate(Json const& value);
// An object with numeric `x` and `y`.
std::optional<ScreenPoint> screen_point(Json const& value);

// One raw input action of act: `action` with its `params`; `act_args` carries `resolvedPoint` and
// `resolvedPath`. Answers the success record {outcome: "unknown", performed: {grounding, delivery: "hid"}}.
HelperResult<Json> perform_input_action(Desktop& desktop, std::string_view action, Json const& params, Json const& act_args,
                                        std::string const& grounding);

HelperResult<void> send_inputs(Desktop& desktop, std::vector<InputEvent> const& events);
HelperResult<void> click_at(Desktop& desktop, ScreenPoint point, std::string_view button);
HelperResult<void> press_ctrl_chord(Desktop& desktop, std::uint16_t virtual_key);
HelperResult<void> type_unicode_text(Desktop& desktop, std::string_view text);
HelperResult<void> press_keys(Desktop& desktop, Json const& keys);
HelperResult<void> drag_path(Desktop& desktop, std::vector<ScreenPoint> const& path);

// A key name ("ctrl", "F5", "a", ".") to the key that presses it; punctuation goes through the keyboard layout.
std::optional<KeyStroke> key_name_to_virtual_key(Desktop& desktop, std::string_view name);

}  // namespace pf
