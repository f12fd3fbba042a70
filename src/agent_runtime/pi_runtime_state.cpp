/*
 * Holds the parts that the threads of a task share: the guarded input pipe, the settings and
 * clock, the generation counter and the progress times. Writers of input take turns, one whole
 * frame each, and wait in poll on a non-blocking pipe. Closing sets a flag, wakes the blocked
 * writer and then takes a turn itself before it releases the pipe. Objects that detached threads
 * may use during program exit are allocated once and never destroyed.
 */
#include "agent_runtime/pi_runtime_state.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent_runtime/pi_job.h"
#include "support/os_error.h"

namespace orv {

namespace {

constexpr std::string_view kClosingText = "Pi 任务正在关闭，请稍候";

std::string write_failure(std::string_view reason) { return fmt::format("Pi Runtime 写入失败：{}", reason); }

// Without a deadline the answer is -1, which poll takes as no limit. Rounding up turns 0.3 ms into
// 1, so 0 means the deadline has passed. More than a minute is cut to 60000, and the caller's loop
// then asks again.
int poll_timeout_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto const remaining =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(remaining, 0, 60'000));
}

}  // namespace

// If the eventfd cannot be made, wake_ is invalid and write_frame looks for a close every 50 ms
// instead.
PiTaskStdin::PiTaskStdin(UniqueFd pipe) : pipe_(std::move(pipe)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Non-blocking, so that a writer waits in poll and close() can wake it.
  if (pipe_.valid()) {
    int const flags = ::fcntl(pipe_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(pipe_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

PiTaskStdin::~PiTaskStdin() = default;

// The deadline covers the wait for a turn as well as the writing. A frame that fails midway may
// already have been sent in part.
Status PiTaskStdin::write_frame(std::string_view line, FrameKind kind, std::function<void()> const& on_written,
                                std::optional<std::chrono::steady_clock::time_point> deadline, bool* timed_out,
                                std::optional<std::chrono::milliseconds> renew_on_progress) {
  auto const give_up = [timed_out] {
    if (timed_out != nullptr) *timed_out = true;
    return fail(write_failure(os_error_text(ETIMEDOUT)));
  };
  if (!acquire_writer(deadline)) return give_up();
  // Gives the turn back on every return below; a turn that was kept would leave close() waiting
  // forever.
  struct Release {
    PiTaskStdin* input;
    ~Release() { input->release_writer(); }
  } const release{this};
  // Tested after the turn is obtained, because closing may have begun during the wait. Frames of
  // another kind may still go out until the pipe is closed.
  if (kind == FrameKind::Command && closing()) return fail(std::string(kClosingText));
  if (close_requested_.load() || !pipe_.valid()) return fail(write_failure(os_error_text(EPIPE)));

  std::size_t offset = 0;
  while (offset < line.size()) {
    ssize_t const written = ::write(pipe_.get(), line.data() + offset, line.size() - offset);
    if (written > 0) {
      offset += static_cast<std::size_t>(written);
      // With renewal the limit applies to a stall, not to the whole frame: at 5 s, a long frame
      // may take a minute as long as no gap reaches 5 s.
      if (deadline && renew_on_progress) deadline = std::chrono::steady_clock::now() + *renew_on_progress;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return fail(write_failure(last_os_error_text()));
    pollfd waits[2] = {{pipe_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    int timeout_ms = poll_timeout_ms(deadline);
    if (timeout_ms == 0) return give_up();
    // Without an eventfd a blocked writer notices close() by looking again now and then.
    if (!wake_.valid()) timeout_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);
    if (::poll(waits, wake_.valid() ? 2 : 1, timeout_ms) < 0 && errno != EINTR) {
      return fail(write_failure(last_os_error_text()));
    }
    // The wake-up is not read from the eventfd, so it stays readable and a later poll returns at
    // once too.
    if (close_requested_.load()) return fail(write_failure(os_error_text(EPIPE)));
  }
  // Runs while the turn is still held, so no other frame can get in before it. It must not call
  // write_frame or close on this object, which would wait for that same turn.
  if (on_written) on_written();
  return ok();
}

// The turn is a flag rather than the mutex itself, so the mutex is free while a frame is written
// and waiting can time out.
bool PiTaskStdin::acquire_writer(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(writer_mutex_);
  auto const idle = [this] { return !writing_; };
  if (deadline) {
    if (!writer_released_.wait_until(lock, *deadline, idle)) return false;
  } else {
    writer_released_.wait(lock, idle);
  }
  writing_ = true;
  return true;
}

void PiTaskStdin::release_writer() {
  {
    std::lock_guard lock(writer_mutex_);
    writing_ = false;
  }
  writer_released_.notify_all();
}

// The flag is set before the wake-up, so a woken writer finds it set.
void PiTaskStdin::close() {
  close_requested_.store(true);
  if (wake_.valid()) {
    std::uint64_t const one = 1;
    [[maybe_unused]] auto const written = ::write(wake_.get(), &one, sizeof one);
  }
  acquire_writer(std::nullopt);  // a blocked writer has been woken and gives up
  // Done only while holding the turn: otherwise a writer could use a descriptor number that has
  // been closed and given to another file.
  pipe_.reset();
  release_writer();
}

void PiTaskProcess::end() { end_pi_job(child, in_job); }

PiRuntimeState::PiRuntimeState() : PiRuntimeState(PiRuntimeSettings{}) {}

namespace {

// The wall clock of the runtime's threads. Never destroyed: detached readers and watchdogs may still read it
// while the program exits.
class RuntimeWallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// The empty deleter keeps the clock alive when the last pointer to it goes.
std::shared_ptr<Clock> runtime_wall_clock() {
  static auto* clock = new RuntimeWallClock();
  return std::shared_ptr<Clock>(clock, [](Clock*) {});
}

}  // namespace

// Copies of the state point to one Shared, so the threads given a copy work on the same data. The
// clock is filled in first, so later users find one.
PiRuntimeState::PiRuntimeState(PiRuntimeSettings settings) : shared_(std::make_shared<Shared>()) {
  if (!settings.clock) settings.clock = runtime_wall_clock();
  shared_->settings = std::move(settings);
}

Guarded<std::monostate>& pi_lifecycle_lock() {
  static auto* lock = new Guarded<std::monostate>();  // never destroyed: detached threads may outlive main
  return *lock;
}

// Counts from 1, so the default generation 0 in PiOutputReader matches no process. A restarted
// task gets a new number, by which old readers see that the entry is not theirs.
std::uint64_t take_pi_process_generation() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

// A clock set before 1970 gives no value, which pi_now_ms turns into 0.
std::optional<std::uint64_t> pi_wall_clock_ms(Clock& clock) {
  auto const since_epoch = clock.now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::uint64_t pi_now_ms(Clock& clock) { return pi_wall_clock_ms(clock).value_or(0); }

std::uint64_t pi_steady_ms(Clock& clock) {
  auto const since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// The steady time is stored beside the wall time because it does not jump when the system clock is
// changed.
void note_pi_progress(PiTaskCells& cells, Clock& clock) {
  cells.last_activity_ms.store(pi_now_ms(clock));
  cells.last_progress_steady_ms.store(pi_steady_ms(clock));
}

std::string pi_exit_status_text(ExitStatus const& status) {
  if (status.code) {
    auto const code = static_cast<std::uint32_t>(*status.code);
    // A code with the top bit set, which is a negative one, is shown in hexadecimal: -1 becomes
    // 0xffffffff, while 3 stays 3.
    if (code & 0x8000'0000U) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
  }
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "exit code: unknown";
}

}  // namespace orv
