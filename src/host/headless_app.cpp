#include "host/headless_app.h"

#include <cstdint>
#include <cstdlib>
#include <future>
#include <source_location>

#include <fmt/format.h>

#include "support/panic.h"
#include "support/serial_queue.h"
#include "support/thread_affinity.h"

namespace orv {
namespace {

// A wait for the headless main thread that outlived its limit: the work still refers to its caller, so the
// caller cannot go on. Reported as a panic, then the process ends.
[[noreturn]] void end_on_stuck_headless_main_thread(std::string_view what,
                                                    std::source_location location = std::source_location::current()) {
  report_panic(PanicInfo{.file = location.file_name(),
                         .line = location.line(),
                         .column = location.column(),
                         .message = fmt::format("the headless main thread did not {} within {} s", what,
                                                kHeadlessMainThreadWaitLimit.count())});
  std::_Exit(kPanicExitCode);
}

// The process's one headless main thread: started on first use, and marked as the main thread before any
// app can post to it, so that every check after the first app exists sees the mark.
SerialQueue& headless_main_queue() {
  static SerialQueue& queue = [] -> SerialQueue& {
    SerialQueue& started = SerialQueue::start("main");
    auto marked = std::make_shared<std::promise<void>>();
    auto is_marked = marked->get_future();
    started.post([marked] {
      mark_main_thread();
      marked->set_value();
    });
    if (is_marked.wait_for(kHeadlessMainThreadWaitLimit) != std::future_status::ready) {
      end_on_stuck_headless_main_thread("start");
    }
    return started;
  }();
  return queue;
}

bool on_headless_main_thread() { return headless_main_queue().on_queue_thread(); }

}  // namespace

// Counts this app's posted and finished main-thread work; shared with the posted jobs.
struct HeadlessApp::MainWork {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t posted = 0;
  std::uint64_t finished = 0;
};

HeadlessApp::HeadlessApp(Paths paths) : paths_(std::move(paths)), main_work_(std::make_shared<MainWork>()) {
  (void)headless_main_queue();
}

HeadlessApp::~HeadlessApp() {
  // Posted work refers to this app. Destroyed by its own main-thread work, it cannot wait for what follows.
  if (on_headless_main_thread()) {
    return;
  }
  if (!finish_main_thread_work(std::chrono::steady_clock::now() + kHeadlessMainThreadWaitLimit)) {
    end_on_stuck_headless_main_thread("finish the work of an app being destroyed");
  }
}

void HeadlessApp::run_on_main_thread(std::function<void()> work) {
  {
    std::lock_guard lock(main_work_->mutex);
    ++main_work_->posted;
  }
  headless_main_queue().post([tracker = main_work_, work = std::move(work)] {
    // Counted as finished even when the work throws (the queue reports that as a panic and goes on).
    struct FinishedCount {
      MainWork& counts;
      ~FinishedCount() {
        {
          std::lock_guard lock(counts.mutex);
          ++counts.finished;
        }
        counts.changed.notify_all();
      }
    } const count{*tracker};
    work();
  });
}

bool HeadlessApp::finish_main_thread_work(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(main_work_->mutex);
  std::uint64_t const target = main_work_->posted;
  if (on_headless_main_thread()) {
    // The main thread cannot wait for work queued behind the job it runs.
    return main_work_->finished >= target;
  }
  return main_work_->changed.wait_until(lock, deadline, [&] { return main_work_->finished >= target; });
}

void HeadlessApp::run_and_wait_on_main(std::function<void()> job) {
  if (on_headless_main_thread()) {
    job();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  run_on_main_thread([&job, done] {
    job();
    done->set_value();
  });
  if (finished.wait_for(kHeadlessMainThreadWaitLimit) != std::future_status::ready) {
    end_on_stuck_headless_main_thread("run the work waited for");
  }
}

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
