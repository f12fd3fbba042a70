#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app_handle.h"

namespace orv {

// An application without a display: windows are labels, events are recorded in order. Serves tests and the
// command-line invoker; safe to use from any thread.
class HeadlessApp final : public AppHandle {
 public:
  struct Paths {
    std::filesystem::path app_data_dir;
    std::filesystem::path app_log_dir;
    std::filesystem::path resource_dir;
  };
  struct EmittedEvent {
    std::string name;
    Json payload;
  };

  HeadlessApp() = default;
  explicit HeadlessApp(Paths paths) : paths_(std::move(paths)) {}

  StateRegistry& state() override { return states_; }
  void emit(std::string_view event, Json const& payload) override;
  void run_on_main_thread(std::function<void()> work) override { work(); }

  bool has_window(std::string_view label) const override;
  Status create_window(WindowOptions const& options) override;
  bool focus_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  void set_dark_theme(bool dark) override;

  std::filesystem::path app_data_dir() const override { return paths_.app_data_dir; }
  std::filesystem::path app_log_dir() const override { return paths_.app_log_dir; }
  std::filesystem::path resource_dir() const override { return paths_.resource_dir; }

  void exit(int code) override;
  void restart() override;

  // What the application has done so far.
  std::vector<EmittedEvent> events() const;
  // Waits until more than `count` events were emitted or the deadline passes; answers the number emitted.
  std::size_t wait_for_events_beyond(std::size_t count, std::chrono::steady_clock::time_point deadline) const;
  int focus_count(std::string_view label) const;
  std::optional<WindowOptions> window(std::string_view label) const;
  std::optional<bool> dark_theme() const;
  std::optional<int> exit_code() const;
  int restart_count() const;

 private:
  Paths paths_;
  StateRegistry states_;
  mutable std::mutex mutex_;
  mutable std::condition_variable events_changed_;
  std::vector<EmittedEvent> events_;
  std::map<std::string, WindowOptions, std::less<>> windows_;
  std::map<std::string, int, std::less<>> focus_counts_;
  std::optional<bool> dark_theme_;
  std::optional<int> exit_code_;
  int restart_count_ = 0;
};

}  // namespace orv
