#pragma once

#include "desktop.h"
#include "sim_elements.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace pf {

// A clock whose sleeps return at once and only move its time forward.
class SimClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  std::vector<std::chrono::milliseconds> sleeps();
  // Called after each sleep with the time slept so far, so a test can change the desktop while the helper waits.
  void on_sleep(std::function<void(std::chrono::milliseconds slept)> hook);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};

struct SimWindow {
  WindowHandle handle = 0;
  WindowFacts facts;
  bool accepts_foreground = true;
  // The colour (blue, green, red, fourth byte) the window paints itself with; none: it cannot be printed.
  std::optional<std::array<std::uint8_t, 4>> picture = std::array<std::uint8_t, 4>{0x40, 0x80, 0xC0, 0x00};
  bool rect_readable = true;
};

// An in-memory desktop loaded from a JSON fixture:
//   {"windows": [{"id", "title", "class", "pid", "image", "bounds": {x,y,width,height}, "visible", "minimized",
//                 "owner", "modal", "type": "menu"|"dialog", "dpi", "acceptsForeground"}, ...] (topmost first),
//    "foreground": id, "ignoredForegroundRequests": n, "display": bool, "accessibility": bool,
//    "faults": {"listWindows": {"delayMs": n, "throw": text}}}
// Input is recorded, not delivered; its keyboard layout is the US one.
// The fault makes listing slow or throw, which is how the frame's tests get a slow or faulting request.
class SimDesktop final : public Desktop {
 public:
  SimDesktop() = default;
  explicit SimDesktop(Json const& fixture);
  static HelperResult<Json> load_fixture_file(std::string const& path);

  bool available() const override;
  bool accessibility_available() override;
  HelperResult<std::vector<WindowHandle>> top_level_windows() override;
  WindowFacts window_facts(WindowHandle window) override;
  std::optional<WindowHandle> foreground_window() override;
  bool request_foreground(WindowHandle window) override;
  std::optional<std::uint32_t> window_pid(WindowHandle window) override;
  HelperResult<void> set_cursor_pos(std::int32_t x, std::int32_t y) override;
  std::size_t send_inputs(std::span<InputEvent const> events) override;
  std::optional<KeyStroke> key_for_character(char32_t character) override;
  Clock& clock() override { return clock_; }
  std::optional<WindowBounds> capture_rect(WindowHandle window) override;
  std::optional<PixelBuffer> print_window(WindowHandle window, WindowBounds const& rect) override;
  std::optional<PixelBuffer> read_screen_area(WindowBounds const& rect) override;
  // Operations on one window's tree run one at a time, like the platform backend's.
  ElementResult<void> with_elements(WindowHandle window, std::function<void(ElementSession&)> const& work) override;

  // Test controls.
  // The accessibility tree of `window`; its first element is the window's own.
  void set_element_tree(WindowHandle window, std::vector<SimElement> elements);
  // How many element sessions were opened, on any window, whether or not it has a tree.
  int element_sessions();
  // Called on the requesting thread as each element session opens, before it is served.
  void on_element_session(std::function<void()> hook);
  // Runs `work` on the simulated tree of `window` itself, to read the operations done on it.
  void inspect_element_tree(WindowHandle window, std::function<void(SimElementSession&)> const& work);
  void set_windows(std::vector<SimWindow> windows);
  void set_foreground(std::optional<WindowHandle> window);
  // The colour the whole screen shows to a screen read (by default a dark grey); none: the read fails.
  void set_screen_picture(std::optional<std::array<std::uint8_t, 4>> colour);
  int print_calls();
  int screen_reads();
  int foreground_requests();
  SimClock& sim_clock() { return clock_; }
  // Every cursor move and every `send_inputs` list, in order.
  struct InputCall {
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor;  // a cursor move, else a list of events
    std::vector<InputEvent> events;
    bool operator==(InputCall const&) const = default;
  };
  std::vector<InputCall> input_calls();
  // From now on each `send_inputs` takes at most `limit` events, and cursor moves fail with `cursor_error`.
  void limit_input(std::optional<std::size_t> limit, std::optional<std::string> cursor_error = std::nullopt);

 private:
  mutable std::mutex mutex_;
  std::vector<SimWindow> windows_;
  std::optional<WindowHandle> foreground_;
  int ignored_foreground_requests_ = 0;
  int foreground_requests_ = 0;
  bool display_ = true;
  bool accessibility_ = true;
  int list_delay_ms_ = 0;
  std::optional<std::string> list_fault_;
  std::vector<InputCall> input_calls_;
  std::optional<std::size_t> input_limit_;
  std::optional<std::string> cursor_error_;
  std::optional<std::array<std::uint8_t, 4>> screen_picture_ = std::array<std::uint8_t, 4>{0x30, 0x30, 0x30, 0x00};
  int print_calls_ = 0;
  int screen_reads_ = 0;
  SimClock clock_;
  std::mutex elements_mutex_;
  std::map<WindowHandle, SimElementSession> element_trees_;
  int element_sessions_ = 0;
  std::function<void()> on_element_session_;
};

SimWindow sim_window_from_json(Json const& fixture);

}  // namespace pf
