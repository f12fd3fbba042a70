#include "host/headless_app.h"

#include <fmt/format.h>

namespace orv {

void HeadlessApp::emit(std::string_view event, Json const& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  events_changed_.notify_all();
}

bool HeadlessApp::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Status HeadlessApp::create_window(WindowOptions const& options) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(options.label)) {
    return fail(fmt::format("a window with the label `{}` already exists", options.label));
  }
  windows_.emplace(options.label, options);
  return ok();
}

bool HeadlessApp::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) {
    return false;
  }
  auto it = focus_counts_.find(label);
  if (it == focus_counts_.end()) {
    it = focus_counts_.emplace(std::string(label), 0).first;
  }
  ++it->second;
  return true;
}

void HeadlessApp::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    windows_.erase(it);
  }
}

void HeadlessApp::set_dark_theme(bool dark) {
  std::lock_guard lock(mutex_);
  dark_theme_ = dark;
}

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

void HeadlessApp::restart() {
  std::lock_guard lock(mutex_);
  ++restart_count_;
}

std::vector<HeadlessApp::EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t HeadlessApp::wait_for_events_beyond(std::size_t count, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  events_changed_.wait_until(lock, deadline, [&] { return events_.size() > count; });
  return events_.size();
}

int HeadlessApp::focus_count(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = focus_counts_.find(label);
  return it == focus_counts_.end() ? 0 : it->second;
}

std::optional<WindowOptions> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::optional<bool> HeadlessApp::dark_theme() const {
  std::lock_guard lock(mutex_);
  return dark_theme_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int HeadlessApp::restart_count() const {
  std::lock_guard lock(mutex_);
  return restart_count_;
}

}  // namespace orv
