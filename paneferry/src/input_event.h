#pragma once

#include <cstdint>
#include <optional>

namespace pf {

// One synthesized input event with the values of the design's input records: mouse flags and `mouseData`
// (wheel steps of 120), virtual-key codes, UTF-16 code units in `scan` with the Unicode flag. Each backend
// turns them into its own input.
struct InputEvent {
  enum class Kind { mouse, keyboard };
  Kind kind = Kind::mouse;
  std::uint32_t flags = 0;
  std::int32_t mouseData = 0;     // mouse
  std::uint16_t virtualKey = 0;   // keyboard
  std::uint16_t scan = 0;         // keyboard: a UTF-16 unit when flags has kUnicode
  bool operator==(InputEvent const&) const = default;
};

namespace input_flags {
inline constexpr std::uint32_t kLeftDown = 0x0002, kLeftUp = 0x0004, kRightDown = 0x0008, kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020, kMiddleUp = 0x0040, kWheel = 0x0800, kHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kKeyUp = 0x0002, kUnicode = 0x0004;
}  // namespace input_flags

inline constexpr std::uint16_t kVirtualKeyShift = 0x10;
inline constexpr std::uint16_t kVirtualKeyControl = 0x11;

// The key that types a character on the current keyboard layout, as a virtual-key code, and whether Shift
// must be held for it.
struct KeyStroke {
  std::uint16_t virtualKey = 0;
  bool shift = false;
  bool operator==(KeyStroke const&) const = default;
};

}  // namespace pf
