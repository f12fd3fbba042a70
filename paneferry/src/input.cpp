/*
 * Turns a named action with JSON parameters into synthetic mouse and keyboard events and hands
 * them to the desktop. perform_input_action checks the parameters, picks the gesture and builds
 * the success record, while the gesture functions put the events in order and pass them through
 * send_inputs, which treats a short count as failure. Mouse events carry no position, so the
 * cursor is moved before a button or the wheel is used. Chords and drags are several separate
 * sends and no lock is taken here, so the caller has to keep other input from mixing in.
 */
#include "input.h"

#include "text.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace pf {
namespace {

using namespace input_flags;

constexpr double kWheelStep = 120.0;

InputEvent mouse_event(std::uint32_t flags, std::int32_t data = 0) {
  return InputEvent{.kind = InputEvent::Kind::mouse, .flags = flags, .mouseData = data, .virtualKey = 0, .scan = 0};
}

InputEvent key_event(std::uint16_t virtual_key, bool up) {
  return InputEvent{.kind = InputEvent::Kind::keyboard, .flags = up ? kKeyUp : 0U, .mouseData = 0, .virtualKey = virtual_key, .scan = 0};
}

InputEvent unicode_event(std::uint16_t unit, bool up) {
  return InputEvent{.kind = InputEvent::Kind::keyboard, .flags = kUnicode | (up ? kKeyUp : 0U), .mouseData = 0, .virtualKey = 0, .scan = unit};
}

// Clamps before the cast, because converting a double outside the 32-bit range to an integer is
// undefined behaviour. For example, 3e9 becomes 2147483647.
std::int32_t saturate(double value) {
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

// A missing key, a value that is not a number and params that are not an object all read as 0,
// which scroll takes as no movement on that axis.
double number_or_zero(Json const& params, char const* key) {
  if (params.is_object()) {
    if (auto const it = params.find(key); it != params.end() && it->is_number()) {
      return it->get<double>();
    }
  }
  return 0;
}

std::string text_param(Json const& params, char const* key) { return text_arg(params, key).value_or(std::string()); }

struct NamedKey {
  std::string_view name;
  std::uint16_t virtual_key;
};

// Names must be lower case here, since key_name_to_virtual_key lowers its input before comparing.
// Aliases such as "esc" and "escape" simply repeat the code.
constexpr std::array<NamedKey, 28> kNamedKeys = {{
    {"backspace", 0x08}, {"tab", 0x09},       {"enter", 0x0D},     {"return", 0x0D},     {"shift", 0x10},
    {"ctrl", 0x11},      {"control", 0x11},   {"alt", 0x12},       {"option", 0x12},     {"esc", 0x1B},
    {"escape", 0x1B},    {"space", 0x20},     {"pageup", 0x21},    {"pagedown", 0x22},   {"end", 0x23},
    {"home", 0x24},      {"left", 0x25},      {"arrowleft", 0x25}, {"up", 0x26},         {"arrowup", 0x26},
    {"right", 0x27},     {"arrowright", 0x27}, {"down", 0x28},     {"arrowdown", 0x28},  {"delete", 0x2E},
    {"meta", 0x5B},      {"cmd", 0x5B},       {"win", 0x5B},
}};

// Accepts f1 to f24, with an optional plus sign after the f. "f5" gives 0x70 + 5 - 1 = 0x74 and
// "f24" gives 0x87. A bare "f" is too short, so it falls through to the letter F, and "f25" is no
// key at all.
std::optional<std::uint16_t> function_key(std::string_view name) {
  if (name.size() < 2 || name[0] != 'f') {
    return std::nullopt;
  }
  std::string_view digits = name.substr(1);
  // std::from_chars does not accept a leading plus, so it is removed first. "f+" then leaves no
  // digits and is rejected below.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  std::uint16_t number = 0;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || number < 1 || number > 24) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(0x70 + number - 1);
}

// The one Unicode scalar of a name that is a single character.
std::optional<char32_t> single_character(std::string_view name) {
  std::u32string const scalars = [&] {
    std::u32string out;
    for (std::size_t at = 0; at < name.size();) {
      auto const lead = static_cast<unsigned char>(name[at]);
      // The lead byte gives the sequence length, and 0x7F >> length masks off its marker bits. For
      // the bytes C3 A9 the length is 2, C3 & 1F is 3, and (3 << 6) | 29 gives E9 in hex.
      std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      char32_t c = length == 1 ? lead : lead & (0x7F >> length);
      // The name is decoded as given, without the repair utf16_units makes, so the bounds check
      // keeps a sequence that is cut short from reading past the end.
      for (std::size_t i = 1; i < length && at + i < name.size(); ++i) {
        c = (c << 6) | (static_cast<unsigned char>(name[at + i]) & 0x3F);
      }
      out += c;
      at += length;
    }
    return out;
  }();
  if (scalars.size() != 1) {
    return std::nullopt;
  }
  return scalars[0];
}

// Repairs the text before decoding it; the inner loop relies on that and reads continuation bytes
// without a bounds check.
std::vector<std::uint16_t> utf16_units(std::string_view text) {
  std::vector<std::uint16_t> units;
  std::string const valid = to_valid_utf8(text);
  for (std::size_t at = 0; at < valid.size();) {
    auto const lead = static_cast<unsigned char>(valid[at]);
    std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      c = (c << 6) | (static_cast<unsigned char>(valid[at + i]) & 0x3F);
    }
    at += length;
    if (c >= 0x10000) {
      // Characters above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the
      // subtraction; its upper bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
      c -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return units;
}

HelperError invalid(std::string message) { return HelperError{std::move(message), HelperErrorCode::invalid_request}; }

// The outcome stays "unknown" because a completed send shows only that the events were inserted,
// not what the target did with them.
Json success_record(std::string const& grounding) {
  return Json{{"outcome", "unknown"}, {"performed", {{"grounding", grounding}, {"delivery", "hid"}}}};
}

}  // namespace

std::optional<std::int32_t> screen_coordinate(Json const& value) {
  if (value.is_number_integer()) {
    // Unsigned values are read as unsigned, since a number above the signed 64-bit maximum would
    // otherwise turn negative and clamp to the wrong end of the range.
    return saturate(value.is_number_unsigned() ? static_cast<double>(value.get<std::uint64_t>())
                                               : static_cast<double>(value.get<std::int64_t>()));
  }
  if (value.is_number_float()) {
    return saturate(std::round(value.get<double>()));  // std::round: halves away from zero
  }
  return std::nullopt;
}

std::optional<ScreenPoint> screen_point(Json const& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto const x = value.find("x");
  auto const y = value.find("y");
  if (x == value.end() || y == value.end()) {
    return std::nullopt;
  }
  auto const sx = screen_coordinate(*x);
  auto const sy = screen_coordinate(*y);
  if (!sx || !sy) {
    return std::nullopt;
  }
  return ScreenPoint{*sx, *sy};
}

HelperResult<void> send_inputs(Desktop& desktop, std::vector<InputEvent> const& events) {
  std::size_t const inserted = desktop.send_inputs(events);
  // A partial insert counts as a failure, but the events that did go in are not taken back.
  // Callers that hold a key or button must therefore send its release themselves.
  if (inserted != events.size()) {
    return helper_failure(HelperErrorCode::capture_failed,
                          fmt::format("Input failed: SendInput inserted {}/{} events", inserted, events.size()));
  }
  return {};
}

HelperResult<void> click_at(Desktop& desktop, ScreenPoint point, std::string_view button) {
  if (auto moved = desktop.set_cursor_pos(point.x, point.y); !moved) {
    return moved;
  }
  // Any button name other than "right" or "middle" is a left click, including names that are not
  // known.
  auto [down, up] = button == "right" ? std::pair{kRightDown, kRightUp} : button == "middle" ? std::pair{kMiddleDown, kMiddleUp}
                                                                                             : std::pair{kLeftDown, kLeftUp};
  return send_inputs(desktop, {mouse_event(down), mouse_event(up)});
}

// Control down, the key, and Control up are three sends, so a failure of the key still reaches the
// release. The first failure is the one reported.
HelperResult<void> press_ctrl_chord(Desktop& desktop, std::uint16_t virtual_key) {
  if (auto sent = send_inputs(desktop, {key_event(kVirtualKeyControl, false)}); !sent) {
    return sent;
  }
  auto sent = send_inputs(desktop, {key_event(virtual_key, false), key_event(virtual_key, true)});
  auto released = send_inputs(desktop, {key_event(kVirtualKeyControl, true)});  // never leave Control held
  return sent ? released : sent;
}

// Each UTF-16 unit becomes a press and a release in one batch, so a character outside the basic
// plane makes four events. The units travel in scan with no virtual key, so neither the keyboard
// layout nor Shift plays a part.
HelperResult<void> type_unicode_text(Desktop& desktop, std::string_view text) {
  std::vector<InputEvent> events;
  for (std::uint16_t const unit : utf16_units(text)) {
    events.push_back(unicode_event(unit, false));
    events.push_back(unicode_event(unit, true));
  }
  return send_inputs(desktop, events);
}

// Tries the named keys, then the function keys, then a single character. The name is lowered
// first, so "A" and "a" both give 0x41 without Shift; a caller that wants a capital has to name
// shift as well.
std::optional<KeyStroke> key_name_to_virtual_key(Desktop& desktop, std::string_view name) {
  std::string const lower = ascii_lower(name);
  for (auto const& key : kNamedKeys) {
    if (key.name == lower) {
      return KeyStroke{key.virtual_key, false};
    }
  }
  if (auto const f = function_key(lower)) {
    return KeyStroke{*f, false};
  }
  auto const c = single_character(lower);
  if (!c) {
    return std::nullopt;
  }
  if (*c >= 'a' && *c <= 'z') {
    return KeyStroke{static_cast<std::uint16_t>(*c - 'a' + 0x41), false};
  }
  // The virtual-key codes of the digits equal their ASCII codes, so '5' is 0x35 and needs no
  // offset.
  if (*c >= '0' && *c <= '9') {
    return KeyStroke{static_cast<std::uint16_t>(*c), false};
  }
  // A character's own code is another key on the design's platform ("." is Delete there): ask the layout.
  return desktop.key_for_character(*c);
}

// Presses the keys as one chord: all but the last are held in order, the last is tapped, and the
// held ones are released in reverse. ["ctrl", "shift", "t"] sends 0x11 down, 0x10 down, 0x54 down
// and up, 0x10 up, 0x11 up. Every name is resolved before the first event, so an unsupported key
// leaves the keyboard untouched.
HelperResult<void> press_keys(Desktop& desktop, Json const& keys) {
  if (!keys.is_array()) {
    return std::unexpected(invalid("keypress requires keys"));
  }
  std::vector<std::uint16_t> codes;
  bool any = false;
  for (Json const& key : keys) {
    // Entries that are not strings are skipped rather than refused; if nothing else is left, the
    // check after the loop reports it.
    if (!key.is_string()) {
      continue;
    }
    any = true;
    std::string const name = key.get<std::string>();
    auto const stroke = key_name_to_virtual_key(desktop, name);
    if (!stroke) {
      return std::unexpected(invalid(fmt::format("Unsupported key '{}'", name)));
    }
    // Shift goes in ahead of the key that needs it and only once, so it is not pressed twice when
    // the caller has already named it. It then stays held to the end of the chord.
    bool const has_shift = std::find(codes.begin(), codes.end(), kVirtualKeyShift) != codes.end();
    if (stroke->shift && !has_shift) {
      codes.push_back(kVirtualKeyShift);
    }
    codes.push_back(stroke->virtualKey);
  }
  if (!any) {
    return std::unexpected(invalid("keypress requires at least one key"));
  }
  std::size_t held = 0;
  HelperResult<void> result;
  // held counts the keys that went down successfully. If the press at index 2 fails, it stays 2
  // and only the keys at 1 and 0 are released.
  for (; held + 1 < codes.size(); ++held) {
    result = send_inputs(desktop, {key_event(codes[held], false)});
    if (!result) {
      break;
    }
  }
  if (result) {
    result = send_inputs(desktop, {key_event(codes.back(), false), key_event(codes.back(), true)});
  }
  // Release what is held even after a failure, so no modifier stays down.
  for (std::size_t i = held; i > 0; --i) {
    auto released = send_inputs(desktop, {key_event(codes[i - 1], true)});
    // A failed release is reported only when nothing failed earlier, and the loop still goes on to
    // the remaining keys.
    if (result && !released) {
      result = released;
    }
  }
  return result;
}

HelperResult<void> drag_path(Desktop& desktop, std::vector<ScreenPoint> const& path) {
  if (path.size() < 2) {
    return std::unexpected(invalid("drag requires at least two points"));
  }
  if (auto moved = desktop.set_cursor_pos(path[0].x, path[0].y); !moved) {
    return moved;
  }
  // If the button never went down there is nothing to release, so this is the last point at which
  // returning early is right.
  if (auto down = send_inputs(desktop, {mouse_event(kLeftDown)}); !down) {
    return down;
  }
  HelperResult<void> result;
  for (std::size_t i = 1; i < path.size() && result; ++i) {
    result = desktop.set_cursor_pos(path[i].x, path[i].y);
  }
  auto up = send_inputs(desktop, {mouse_event(kLeftUp)});  // the button is released even when a move failed
  return result ? up : result;
}

HelperResult<Json> perform_input_action(Desktop& desktop, std::string_view action, Json const& params, Json const& act_args,
                                        std::string const& grounding) {
  // A malformed resolvedPoint is treated like an absent one; each action below decides whether it
  // can do without. The contains test must come first, because operator[] on a constant Json may
  // not be given a missing key.
  std::optional<ScreenPoint> const point =
      act_args.is_object() && act_args.contains("resolvedPoint") ? screen_point(act_args["resolvedPoint"]) : std::nullopt;
  // Pairs the result of the input with a record prepared for success; the record is dropped when
  // the input failed.
  auto const done = [](HelperResult<void> const& result, Json record) -> HelperResult<Json> {
    if (!result) {
      return std::unexpected(result.error());
    }
    return record;
  };

  if (action == "press" || action == "click") {
    if (!point) {
      return std::unexpected(invalid("click requires resolvedPoint"));
    }
    return done(click_at(desktop, *point, text_arg(params, "button").value_or("left")), success_record(grounding));
  }
  if (action == "scroll") {
    if (!point) {
      return std::unexpected(invalid("scroll requires resolvedPoint"));
    }
    double const scroll_y = number_or_zero(params, "scrollY");
    double const scroll_x = number_or_zero(params, "scrollX");
    if (auto moved = desktop.set_cursor_pos(point->x, point->y); !moved) {
      return std::unexpected(moved.error());
    }
    std::vector<InputEvent> events;
    if (scroll_y != 0) {
      // The vertical sign is flipped: a scrollY of 3 is sent as -360, while a scrollX of 2 is sent
      // as +240.
      events.push_back(mouse_event(kWheel, saturate(std::round(scroll_y * -kWheelStep))));
    }
    if (scroll_x != 0) {
      events.push_back(mouse_event(kHorizontalWheel, saturate(std::round(scroll_x * kWheelStep))));
    }
    // With both amounts zero the cursor has still been moved to the point, and that counts as
    // success.
    if (events.empty()) {
      return success_record(grounding);
    }
    return done(send_inputs(desktop, events), success_record(grounding));
  }
  if (action == "setText") {
    std::string const text = text_param(params, "text");
    // The click puts the focus on the target. Without a point, the Ctrl+A and the typing go to
    // whatever has the focus now.
    if (point) {
      if (auto clicked = click_at(desktop, *point, "left"); !clicked) {
        return std::unexpected(clicked.error());
      }
    }
    if (auto selected = press_ctrl_chord(desktop, 0x41); !selected) {
      return std::unexpected(selected.error());
    }
    Json record = success_record(grounding);
    // The evidence is the text that was asked for; it is not read back from the target.
    record["evidence"] = Json{{"value", text}};
    return done(type_unicode_text(desktop, text), std::move(record));
  }
  if (action == "typeText") {
    // This action and the ones below report "coordinates" whatever grounding the caller passed in.
    return done(type_unicode_text(desktop, text_param(params, "text")), success_record("coordinates"));
  }
  if (action == "keypress") {
    // Missing keys become a null value, which press_keys refuses because it is not an array.
    Json const keys = params.is_object() && params.contains("keys") ? params["keys"] : Json();
    return done(press_keys(desktop, keys), success_record("coordinates"));
  }
  if (action == "moveMouse") {
    if (!point) {
      return std::unexpected(invalid("moveMouse requires resolvedPoint"));
    }
    return done(desktop.set_cursor_pos(point->x, point->y), success_record("coordinates"));
  }
  if (action == "drag") {
    Json const path = act_args.is_object() && act_args.contains("resolvedPath") ? act_args["resolvedPath"] : Json();
    if (!path.is_array()) {
      return std::unexpected(invalid("drag requires resolvedPath"));
    }
    std::vector<ScreenPoint> points;
    // The whole path is converted before the button goes down, so a bad point in the middle does
    // not leave half a drag behind.
    for (Json const& element : path) {
      auto const p = screen_point(element);
      if (!p) {
        return std::unexpected(invalid("point requires x and y"));
      }
      points.push_back(*p);
    }
    return done(drag_path(desktop, points), success_record("coordinates"));
  }
  return helper_failure(HelperErrorCode::unsupported_command, fmt::format("Unsupported Windows action '{}'", action));
}

}  // namespace pf
