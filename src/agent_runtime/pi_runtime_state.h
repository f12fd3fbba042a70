#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "support/clock.h"
#include "support/files.h"
#include "support/guarded.h"
#include "support/process.h"
#include "support/result.h"

namespace orv {

inline constexpr std::string_view kPiRuntimeLockFailedText = "Pi Runtime 状态锁失败";
inline constexpr std::string_view kPiLifecycleLockFailedText = "Pi Runtime 生命周期锁失败";

// Progress cells of one runtime process, shared by its registry entry, its output reader and its watchdog.
// They are read and written without the registry mutex.
struct PiTaskCells {
  std::atomic<std::uint64_t> last_activity_ms{0};         // wall clock, for the status answer only
  std::atomic<std::uint64_t> last_progress_steady_ms{0};  // steady clock (pi_steady_ms), what deadlines count from
  std::atomic<std::uint64_t> stage_deadline_ms{0};        // 0 = no deadline
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> last_sequence{0};
};

// The write end of a child's standard input. Frames are written under this object's own lock, never under
// the registry mutex, so a child that stops reading its input blocks only the writers of its own task;
// closing wakes a blocked writer, which then fails.
class PiTaskStdin {
 public:
  explicit PiTaskStdin(UniqueFd pipe);
  ~PiTaskStdin();
  PiTaskStdin(PiTaskStdin const&) = delete;
  PiTaskStdin& operator=(PiTaskStdin const&) = delete;

  // The mark of a task being closed; set only under the registry mutex, read under it and by writers.
  bool closing() const { return closing_.load(); }
  void mark_closing() { closing_.store(true); }

  enum class FrameKind { Command, Close };
  // Writes `line` whole. A command frame is refused with the closing text once the task is marked closing
  // (checked again under the writer lock, so no frame follows the close frame). `on_written` runs under the
  // writer lock after a complete write. Without a deadline the write waits as long as the child does not
  // read, unless the input is closed.
  // `timed_out`, when given, tells a write that gave up at its deadline from other failures. With
  // `renew_on_progress` the deadline is a stall limit instead: it moves on by `renew_on_progress` each time
  // the child takes part of the line, so a large frame to a busy child is not cut off while it reads.
  Status write_frame(std::string_view line, FrameKind kind, std::function<void()> const& on_written,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     bool* timed_out = nullptr,
                     std::optional<std::chrono::milliseconds> renew_on_progress = std::nullopt);

  // Wakes a blocked writer and closes the pipe end; later writes fail.
  void close();

 private:
  // One writer at a time; a waiting writer may give up at its deadline.
  bool acquire_writer(std::optional<std::chrono::steady_clock::time_point> deadline);
  void release_writer();

  std::mutex writer_mutex_;
  std::condition_variable writer_released_;
  bool writing_ = false;
  UniqueFd pipe_;
  UniqueFd wake_;  // eventfd signalled by close()
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> closing_{false};
};

// One registered runtime process: the job launcher with the runtime below it (or, without a launcher, the
// runtime in its own process group). Ending the entry ends the job: every process the runtime started.
struct PiTaskProcess {
  Child child;
  std::shared_ptr<PiTaskCells> cells;
  std::shared_ptr<PiTaskStdin> stdin_pipe;
  std::uint64_t generation = 0;
  bool in_job = false;  // `child` is the job launcher

  // Ends the job and reaps it (end_pi_job).
  void end();

  bool closing() const { return stdin_pipe->closing(); }
  void mark_closing() { stdin_pipe->mark_closing(); }
};

// Knobs with the shipped values; tests shorten the waits and install a fake wall clock.
struct PiRuntimeSettings {
  std::shared_ptr<Clock> clock{};                          // wall and steady time of progress; null = the system's
  std::chrono::milliseconds close_wait{5000};              // grace time of a closing child
  std::chrono::milliseconds watchdog_period{250};
  std::size_t max_output_line_bytes = 64 * 1024 * 1024;    // longer runtime output lines are protocol errors
  // The job launcher every runtime starts under: none given = the one beside the program; an empty path =
  // no job (the runtime's process group alone).
  std::optional<std::filesystem::path> job_launcher{};
};

// The registry of running runtime processes: a cheap, copyable handle to one mutex-guarded map from task id
// (exactly as given, never trimmed) to its process. Threads of a task each hold their own copy.
class PiRuntimeState {
 public:
  using Map = std::unordered_map<std::string, PiTaskProcess>;
  using Lock = Guarded<Map>::Lock;

  PiRuntimeState();
  explicit PiRuntimeState(PiRuntimeSettings settings);

  // Empty when the mutex is poisoned; callers report kPiRuntimeLockFailedText or skip clean-up.
  std::optional<Lock> lock() const { return shared_->processes.lock(); }
  PiRuntimeSettings const& settings() const { return shared_->settings; }
  Clock& clock() const { return *shared_->settings.clock; }

  void poison_for_testing() const { shared_->processes.poison_for_testing(); }

 private:
  struct Shared {
    Guarded<Map> processes;
    PiRuntimeSettings settings;
  };
  std::shared_ptr<Shared> shared_;
};

// Serialises task creation and task close for all tasks; it protects no data. Taken before any map mutex.
Guarded<std::monostate>& pi_lifecycle_lock();

// Numbers every started runtime process, from 1, for the life of the program.
std::uint64_t take_pi_process_generation();

// Milliseconds since 1970 on the wall clock; empty when the clock reads earlier.
std::optional<std::uint64_t> pi_wall_clock_ms(Clock& clock);
// The same, 0 when the clock reads before 1970.
std::uint64_t pi_now_ms(Clock& clock);
// Milliseconds on the clock's steady (monotonic) time line: the only time deadlines and intervals use, so
// that a step of the wall clock neither fires nor holds up a deadline.
std::uint64_t pi_steady_ms(Clock& clock);
// Records progress now: the wall time for the status answer, the steady time for the watchdog.
void note_pi_progress(PiTaskCells& cells, Clock& clock);

// "exit code: 1" (hexadecimal "0x..." when the top bit of the code is set); "signal: 9" for a killed child.
std::string pi_exit_status_text(ExitStatus const& status);

}  // namespace orv
