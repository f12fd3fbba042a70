#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "host/app_handle.h"

namespace orv {

// How long a caller waits for the headless main thread. Longer means the main thread hangs, which nothing
// recovers from: the process reports it and ends.
inline constexpr std::chrono::seconds kHeadlessMainThreadWaitLimit{120};

// An application without a display: windows are labels, events are recorded in order. Serves tests and the
// command-line invoker; safe to use from any thread.
//
// Main-thread work runs as in the real host: on one thread of its own ("main", shared by every headless app
// of the process and marked as the main thread for the affinity checks), in posting order, never on the
// caller's thread. So a function that must run on the main thread but is called from elsewhere fails its
// check here too. Code that plays the host's part (the setup hook, run events, a second instance's hand-over)
// goes through `on_main_thread`. The destructor waits for the work this app posted.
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

  HeadlessApp() : HeadlessApp(Paths{}) {}
  explicit HeadlessApp(Paths paths);
  ~HeadlessApp() override;
  HeadlessApp(HeadlessApp const&) = delete;
  HeadlessApp& operator=(HeadlessApp const&) = delete;

  StateRegistry& state() override { return states_; }
  void emit(std::string_view event, Json const& payload) override;
  void run_on_main_thread(std::function<void()> work) override;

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

  // Runs `work` on the main thread after the work posted before it, waits for it and answers its result;
  // an exception it throws comes back here. Called on the main thread itself, it runs at once. Past
  // kHeadlessMainThreadWaitLimit the process reports a panic and ends (the work may hold the caller's frame).
  template <typename F>
  std::invoke_result_t<F&> on_main_thread(F work);
  // Waits until the main-thread work posted so far has run; false when `deadline` passed first.
  bool finish_main_thread_work(std::chrono::steady_clock::time_point deadline) const;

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
  struct MainWork;
  // Runs `job` on the main thread and waits for it within kHeadlessMainThreadWaitLimit.
  void run_and_wait_on_main(std::function<void()> job);

  Paths paths_;
  std::shared_ptr<MainWork> main_work_;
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

template <typename F>
std::invoke_result_t<F&> HeadlessApp::on_main_thread(F work) {
  using Value = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<Value>) {
    run_and_wait_on_main([&] {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Value> value;
    run_and_wait_on_main([&] {
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
}

}  // namespace orv
