#include "sim_desktop.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pf {

std::chrono::steady_clock::time_point SimClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void SimClock::sleep_for(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> hook;
  std::chrono::milliseconds slept{};
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
    sleeps_.push_back(duration);
    hook = on_sleep_;
    slept = std::chrono::duration_cast<std::chrono::milliseconds>(now_ - std::chrono::steady_clock::time_point{});
  }
  if (hook) {
    hook(slept);
  }
}

void SimClock::on_sleep(std::function<void(std::chrono::milliseconds slept)> hook) {
  std::lock_guard lock(mutex_);
  on_sleep_ = std::move(hook);
}

std::vector<std::chrono::milliseconds> SimClock::sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

SimWindow sim_window_from_json(Json const& w) {
  SimWindow window;
  window.handle = w.value("id", std::uint64_t{0});
  WindowFacts& f = window.facts;
  f.visible = w.value("visible", true);
  f.title = w.value("title", std::string());
  f.class_name = w.value("class", std::string());
  f.pid = w.value("pid", std::uint32_t{0});
  f.image_name = w.value("image", std::string());
  if (auto const b = w.find("bounds"); b != w.end() && b->is_object()) {
    f.bounds = WindowBounds{b->value("x", 0), b->value("y", 0), b->value("width", 0), b->value("height", 0)};
  }
  f.dpi = w.value("dpi", 0.0);
  f.has_owner = w.value("owner", false);
  f.minimized = w.value("minimized", false);
  f.ex_style = w.value("modal", false) ? 0x1U : 0U;
  std::string const type = w.value("type", std::string());
  f.type_hint = type == "menu" ? WindowTypeHint::menu : type == "dialog" ? WindowTypeHint::dialog : WindowTypeHint::none;
  window.accepts_foreground = w.value("acceptsForeground", true);
  return window;
}

SimDesktop::SimDesktop(Json const& fixture) {
  for (Json const& w : fixture.value("windows", Json::array())) {
    windows_.push_back(sim_window_from_json(w));
  }
  if (auto const fg = fixture.find("foreground"); fg != fixture.end() && fg->is_number_integer()) {
    foreground_ = fg->get<std::uint64_t>();
  }
  ignored_foreground_requests_ = fixture.value("ignoredForegroundRequests", 0);
  display_ = fixture.value("display", true);
  accessibility_ = fixture.value("accessibility", true);
  Json const faults = fixture.value("faults", Json::object());
  Json const list_fault = faults.value("listWindows", Json::object());
  list_delay_ms_ = list_fault.value("delayMs", 0);
  if (list_fault.contains("throw")) {
    list_fault_ = list_fault.value("throw", std::string());
  }
}

HelperResult<Json> SimDesktop::load_fixture_file(std::string const& path) {
  std::ifstream in(path);
  if (!in) {
    return helper_failure(HelperErrorCode::internal_error, "cannot open fixture " + path);
  }
  std::stringstream text;
  text << in.rdbuf();
  Json fixture = Json::parse(text.str(), nullptr, false);
  if (fixture.is_discarded() || !fixture.is_object()) {
    return helper_failure(HelperErrorCode::internal_error, "fixture is not a JSON object: " + path);
  }
  return fixture;
}

bool SimDesktop::available() const { return display_; }

bool SimDesktop::accessibility_available() { return accessibility_; }

HelperResult<std::vector<WindowHandle>> SimDesktop::top_level_windows() {
  int delay_ms = 0;
  std::optional<std::string> fault;
  std::vector<WindowHandle> handles;
  {
    std::lock_guard lock(mutex_);
    delay_ms = list_delay_ms_;
    fault = list_fault_;
    for (auto const& window : windows_) {
      handles.push_back(window.handle);
    }
  }
  if (delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // a slow request for the frame's tests
  }
  if (fault) {
    throw std::runtime_error(*fault);
  }
  return handles;
}

WindowFacts SimDesktop::window_facts(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  for (auto const& window : windows_) {
    if (window.handle == handle) {
      return window.facts;
    }
  }
  return WindowFacts{};
}

std::optional<WindowHandle> SimDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

bool SimDesktop::request_foreground(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  ++foreground_requests_;
  for (auto const& window : windows_) {
    if (window.handle == handle) {
      if (!window.accepts_foreground) {
        return false;
      }
      if (ignored_foreground_requests_ > 0) {
        --ignored_foreground_requests_;
        return true;  // asked, but the desktop has not acted on it yet
      }
      foreground_ = handle;
      return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> SimDesktop::window_pid(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  for (auto const& window : windows_) {
    if (window.handle == handle) {
      return window.facts.pid;
    }
  }
  return std::nullopt;
}

HelperResult<void> SimDesktop::set_cursor_pos(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  if (cursor_error_) {
    return helper_failure(HelperErrorCode::capture_failed, "Input failed: " + *cursor_error_);
  }
  input_calls_.push_back(InputCall{std::pair{x, y}, {}});
  return {};
}

std::size_t SimDesktop::send_inputs(std::span<InputEvent const> events) {
  std::lock_guard lock(mutex_);
  std::size_t const inserted = input_limit_ ? std::min(*input_limit_, events.size()) : events.size();
  input_calls_.push_back(InputCall{std::nullopt, std::vector<InputEvent>(events.begin(), events.begin() + inserted)});
  return inserted;
}

std::optional<KeyStroke> SimDesktop::key_for_character(char32_t c) {
  // The US layout: the key of each printable ASCII character other than letters and digits.
  static constexpr std::string_view kUnshifted = "`-=[]\\;',./ ";
  static constexpr std::array<std::uint16_t, 12> kUnshiftedKeys = {0xC0, 0xBD, 0xBB, 0xDB, 0xDD, 0xDC, 0xBA, 0xDE, 0xBC, 0xBE, 0xBF, 0x20};
  static constexpr std::string_view kShifted = "~_+{}|:\"<>?";
  static constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";
  if (c >= 0x80) {
    return std::nullopt;
  }
  char const ch = static_cast<char>(c);
  if (auto const at = kUnshifted.find(ch); at != std::string_view::npos) {
    return KeyStroke{kUnshiftedKeys[at], false};
  }
  if (auto const at = kShifted.find(ch); at != std::string_view::npos) {
    return KeyStroke{kUnshiftedKeys[at], true};
  }
  if (auto const at = kShiftedDigits.find(ch); at != std::string_view::npos) {
    return KeyStroke{static_cast<std::uint16_t>('0' + at), true};
  }
  return std::nullopt;
}

std::vector<SimDesktop::InputCall> SimDesktop::input_calls() {
  std::lock_guard lock(mutex_);
  return input_calls_;
}

void SimDesktop::limit_input(std::optional<std::size_t> limit, std::optional<std::string> cursor_error) {
  std::lock_guard lock(mutex_);
  input_limit_ = limit;
  cursor_error_ = std::move(cursor_error);
}

void SimDesktop::set_windows(std::vector<SimWindow> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void SimDesktop::set_foreground(std::optional<WindowHandle> window) {
  std::lock_guard lock(mutex_);
  foreground_ = window;
}

int SimDesktop::foreground_requests() {
  std::lock_guard lock(mutex_);
  return foreground_requests_;
}

namespace {

PixelBuffer sim_solid_picture(WindowBounds const& rect, std::array<std::uint8_t, 4> const& colour) {
  PixelBuffer picture{rect.width, rect.height, {}};
  std::size_t const pixels = static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height);
  picture.bgra.resize(pixels * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::copy(colour.begin(), colour.end(), picture.bgra.begin() + static_cast<std::ptrdiff_t>(i * 4));
  }
  return picture;
}

}  // namespace

std::optional<WindowBounds> SimDesktop::capture_rect(WindowHandle handle) {
  std::lock_guard lock(mutex_);
  for (auto const& window : windows_) {
    if (window.handle == handle) {
      return window.rect_readable ? std::optional(window.facts.bounds) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<PixelBuffer> SimDesktop::print_window(WindowHandle handle, WindowBounds const& rect) {
  std::optional<std::array<std::uint8_t, 4>> colour;
  {
    std::lock_guard lock(mutex_);
    ++print_calls_;
    for (auto const& window : windows_) {
      if (window.handle == handle) {
        colour = window.picture;
      }
    }
  }
  if (!colour || rect.width <= 0 || rect.height <= 0) {
    return std::nullopt;
  }
  return sim_solid_picture(rect, *colour);
}

std::optional<PixelBuffer> SimDesktop::read_screen_area(WindowBounds const& rect) {
  std::optional<std::array<std::uint8_t, 4>> colour;
  {
    std::lock_guard lock(mutex_);
    ++screen_reads_;
    colour = screen_picture_;
  }
  if (!colour || rect.width <= 0 || rect.height <= 0) {
    return std::nullopt;
  }
  return sim_solid_picture(rect, *colour);
}

void SimDesktop::set_screen_picture(std::optional<std::array<std::uint8_t, 4>> colour) {
  std::lock_guard lock(mutex_);
  screen_picture_ = colour;
}

int SimDesktop::print_calls() {
  std::lock_guard lock(mutex_);
  return print_calls_;
}

int SimDesktop::screen_reads() {
  std::lock_guard lock(mutex_);
  return screen_reads_;
}

void SimDesktop::set_element_tree(WindowHandle window, std::vector<SimElement> elements) {
  std::lock_guard lock(elements_mutex_);
  element_trees_.insert_or_assign(window, SimElementSession(std::move(elements)));
}

int SimDesktop::element_sessions() {
  std::lock_guard lock(elements_mutex_);
  return element_sessions_;
}

void SimDesktop::inspect_element_tree(WindowHandle window, std::function<void(SimElementSession&)> const& work) {
  std::lock_guard lock(elements_mutex_);
  if (auto const tree = element_trees_.find(window); tree != element_trees_.end()) {
    work(tree->second);
  }
}

void SimDesktop::on_element_session(std::function<void()> hook) {
  std::lock_guard lock(elements_mutex_);
  on_element_session_ = std::move(hook);
}

ElementResult<void> SimDesktop::with_elements(WindowHandle window, std::function<void(ElementSession&)> const& work) {
  std::function<void()> hook;
  {
    std::lock_guard lock(elements_mutex_);
    hook = on_element_session_;
  }
  if (hook) {
    hook();
  }
  std::lock_guard lock(elements_mutex_);
  ++element_sessions_;
  auto const tree = element_trees_.find(window);
  if (tree == element_trees_.end()) {
    return std::unexpected(fmt::format("ElementFromHandle: no element tree for window {} (0x00000000)", window));
  }
  work(tree->second);
  return {};
}

}  // namespace pf
