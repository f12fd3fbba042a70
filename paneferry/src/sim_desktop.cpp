#include "sim_desktop.h"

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
  std::lock_guard lock(mutex_);
  now_ += duration;
  sleeps_.push_back(duration);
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

}  // namespace pf
