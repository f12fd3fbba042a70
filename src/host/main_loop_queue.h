#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orv {

// One FIFO from every thread to the main loop, for posted work and emitted events alike, so that both keep
// the order in which they were posted. The loop works it off in turns; consecutive events are handed over in
// batches, so that a burst costs one script per batch instead of one per event. Posted work (a command's
// answer) asks for a turn at once; events alone wait for the next frame, so that a burst is delivered once
// per frame in a few large batches. A turn works off everything queued ahead, so an answer never overtakes
// an event emitted before it. Free of any toolkit: the host gives the wake-ups (an idle source and a frame
// tick of its loop) and the delivery of a batch.
class MainLoopQueue {
 public:
  // Events delivered per batch, and their payload bytes: a burst stays cheap without one huge script.
  static constexpr std::size_t kMaxEventsPerBatch = 8192;
  static constexpr std::size_t kMaxBatchPayloadBytes = 1024 * 1024;
  // Items worked off per turn, so that a flood of work never starves painting and input. A frame's turn
  // takes more: it comes once per frame, and its items are mostly events that cost one script per batch.
  static constexpr std::size_t kMaxItemsPerTurn = 4096;
  static constexpr std::size_t kMaxItemsPerFrame = 32768;

  enum class WakeKind { Now, NextFrame };
  using Event = std::pair<std::string, std::string>;  // name, payload as JSON text
  // Asks the loop to call `drain` soon (an idle turn) or at its next frame. Called from the posting thread,
  // once per kind until a drain has emptied the queue (NextFrame is not asked for while Now is pending).
  using Wake = std::function<void(WakeKind)>;
  // Delivers a batch of consecutive events (1 to kMaxEventsPerBatch), on the main thread.
  using Deliver = std::function<void(std::vector<Event> const& batch)>;

  explicit MainLoopQueue(Wake wake) : wake_(std::move(wake)) {}
  MainLoopQueue(MainLoopQueue const&) = delete;
  MainLoopQueue& operator=(MainLoopQueue const&) = delete;

  // From any thread. Dropped once the queue is closed.
  void post_task(std::function<void()> task);
  // On the main thread: runs `task` here and now when nothing is queued or being worked off ahead of it (so
  // it overtakes no event or answer posted before it), else posts it as post_task does.
  void run_or_post_task(std::function<void()> task);
  void post_event(std::string name, std::string payload);

  // On the main thread: one turn of at most `max_items` items, tasks run and events delivered in posting
  // order. True when items remain (the loop calls again); then no wake-up is asked for.
  bool drain(Deliver const& deliver, std::size_t max_items = kMaxItemsPerTurn);

  // The loop has ended: later posts are dropped, and what is queued is never run.
  void close();
  bool closed() const;

 private:
  struct Item {
    std::function<void()> task;  // empty for an event
    Event event;
  };
  void push(Item item);

  Wake wake_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  bool now_scheduled_ = false;
  bool frame_scheduled_ = false;
  std::size_t draining_ = 0;  // turns whose items are being worked off (more than one in a nested loop)
  bool closed_ = false;
};

}  // namespace orv

#include <chrono>
#include <future>
#include <memory>
#include <optional>

namespace orv {

// Runs `work` on the main thread through `queue` and waits for it; at once when the caller is on the main
// thread already. Nothing when the loop ended before the work ran: a caller never waits on a loop that is
// gone.
template <typename T>
std::optional<T> invoke_on_main(MainLoopQueue& queue, bool on_main_thread, std::function<T()> work) {
  if (on_main_thread) {
    return work();
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto shared_work = std::make_shared<std::function<T()>>(std::move(work));
  queue.post_task([promise, shared_work] { promise->set_value((*shared_work)()); });
  constexpr auto kClosedCheck = std::chrono::milliseconds(100);
  while (future.wait_for(kClosedCheck) != std::future_status::ready) {
    if (queue.closed()) {
      return std::nullopt;
    }
  }
  return future.get();
}

}  // namespace orv
