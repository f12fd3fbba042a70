#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/guarded.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

inline constexpr std::string_view kImageThreadBusyText = "当前任务已有图片正在生成，请稍候";
inline constexpr std::string_view kImageGenerationStoppedText = "图片生成已停止";
inline constexpr std::string_view kImageGenerationStateText = "图片生成状态不可用";
inline constexpr std::string_view kImageQueueUnavailableText = "图片生成队列不可用";

// The reply of a finished generation.
struct GeneratedImage {
  std::string image_data_url;
  std::string path;
  std::string size;
  std::string quality;
  bool operator==(GeneratedImage const&) const = default;
};
OrderedJson to_json(GeneratedImage const& image);

// What a generation ends with: its image or a message text.
using ImageFlightOutcome = Result<GeneratedImage>;

// A notification: a waiter takes a ticket first, then looks at the state it waits for, then waits with the
// ticket, so a notification given between the look and the wait is not lost.
class ImageNotice {
 public:
  std::uint64_t ticket();
  // Blocks until a notification was given after `ticket` was taken.
  void wait(std::uint64_t ticket);
  void notify();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

// The one generation running for a task thread, shared by its owner call, the calls that joined it and the
// gate's map.
struct ImageFlight {
  ImageFlight(std::string call_id, std::optional<std::filesystem::path> image_path);

  std::string const call_id;  // trimmed
  Guarded<std::optional<ImageFlightOutcome>> outcome;
  ImageNotice outcome_notice;
  ImageNotice cancel_notice;
  Guarded<std::optional<std::filesystem::path>> image_path;
  std::atomic<bool> cancelled = false;  // set once by a stop, never cleared
  // Set under the flights lock once the owner has reported its image as saved: a later stop frees the thread
  // but no longer deletes the file.
  bool completed = false;
};

// The single turn of the process for talking to the image gateway. Waiters are served first come, first
// served; a waiter whose flight is stopped leaves the queue at once.
class ImageTurnGate {
  struct Core {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::deque<std::uint64_t> waiting;
    std::uint64_t next_ticket = 0;
  };

 public:
  // The permit; returned on release() or destruction, independently of any borrow of the state.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept;
    Turn(Turn const&) = delete;
    Turn& operator=(Turn const&) = delete;
    ~Turn() { release(); }
    void release();
    bool held() const { return core_ != nullptr; }

   private:
    friend class ImageTurnGate;
    explicit Turn(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  // Blocks until the caller's turn, or until the flight is stopped (nothing then).
  std::optional<Turn> acquire(ImageFlight const& flight);
  // Makes waiters look at their flights again (a stop).
  void wake_waiters();
  // Waiters queued now (tests).
  std::size_t waiting_count();

 private:
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

// Managed for the whole run (placed fourth by the start-up).
struct ImageGenerationState {
  ImageTurnGate permits;
  // Keyed by the trimmed thread id.
  Guarded<std::unordered_map<std::string, std::shared_ptr<ImageFlight>>> flights;
};

struct ImageFlightEntry {
  std::shared_ptr<ImageFlight> flight;
  bool owner = false;
};

// The owner's flight enters the map; a repeated call (same call id, byte for byte) joins the running flight;
// another call id on a busy thread is refused.
Result<ImageFlightEntry> begin_image_flight(ImageGenerationState& state, std::string const& thread_id,
                                            std::shared_ptr<ImageFlight> flight);
// The owner's wait for the gateway turn. It blocks: generations call it from the blocking pool, never from a
// worker of the fixed pool or the IPC thread.
Result<ImageTurnGate::Turn> acquire_image_turn(ImageGenerationState& state, ImageFlight const& flight);
// A joined call's wait for the owner's outcome (blocking, as above); a copy of it.
ImageFlightOutcome wait_image_flight_result(ImageFlight& flight);
void publish_image_flight_result(ImageFlight& flight, ImageFlightOutcome outcome);
// After the save: a stopped flight deletes the file just saved and answers "图片生成已停止".
Status ensure_image_flight_active(ImageFlight const& flight, std::filesystem::path const& path);
// Right after ensure_image_flight_active: from here on a stop no longer deletes the saved image. Fails with
// "图片生成已停止" when a stop came first (that stop deletes the file).
Status complete_image_flight(ImageGenerationState& state, ImageFlight& flight);
// Removes the thread's entry only when it is this very flight.
void finish_image_flight(ImageGenerationState& state, std::string const& thread_id,
                         std::shared_ptr<ImageFlight> const& flight);
// Frees the thread at once, then marks, deletes the image file and wakes the owner; true when a flight ran.
Result<bool> cancel_image_flight(ImageGenerationState& state, std::string_view thread_id);

}  // namespace orv
