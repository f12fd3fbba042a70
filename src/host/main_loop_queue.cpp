/*
 * Work and events from every thread land in one deque under mutex_, and the flags beside it record
 * which wake-up is still pending. Posting adds an item and wakes the loop only when nothing
 * pending will already do so. drain moves one turn's items out under the lock, then runs and
 * delivers them with the lock released, so a task may post again without deadlock. After close,
 * posts return without queueing.
 */
#include "host/main_loop_queue.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace orv {

void MainLoopQueue::post_task(std::function<void()> task) { push(Item{std::move(task), {}}); }

void MainLoopQueue::run_or_post_task(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    // draining_ covers items a turn has taken out but not yet finished: with items_ empty and
    // draining_ at 1, running now could overtake them.
    if (!items_.empty() || draining_ > 0) {
      items_.push_back(Item{std::move(task), {}});
      wake = !std::exchange(now_scheduled_, true);
      // A moved-from std::function is left unspecified, and the test below relies on it being
      // empty.
      task = nullptr;
    }
  }
  if (task) {
    task();
  } else if (wake) {
    wake_(WakeKind::Now);
  }
}

void MainLoopQueue::post_event(std::string name, std::string payload) {
  push(Item{{}, Event(std::move(name), std::move(payload))});
}

void MainLoopQueue::push(Item item) {
  std::optional<WakeKind> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    bool const is_task = static_cast<bool>(item.task);
    items_.push_back(std::move(item));
    // A task asks for Now even while a frame tick is pending; an event settles for either.
    if (is_task && !now_scheduled_) {
      now_scheduled_ = true;
      wake = WakeKind::Now;
    } else if (!is_task && !now_scheduled_ && !frame_scheduled_) {
      frame_scheduled_ = true;
      wake = WakeKind::NextFrame;
    }
  }
  if (wake) {
    wake_(*wake);
  }
}

bool MainLoopQueue::drain(Deliver const& deliver, std::size_t max_items) {
  std::vector<Item> turn;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    // At least one item, so that max_items of 0 still makes progress.
    std::size_t const count = std::min(items_.size(), std::max<std::size_t>(max_items, 1));
    turn.reserve(count);
    std::move(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count), std::back_inserter(turn));
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
    more = !items_.empty();
    ++draining_;
    // Whichever source drains on keeps the queue going; once it is empty the next post wakes the loop again.
    if (!more) {
      now_scheduled_ = false;
      frame_scheduled_ = false;
    }
  }
  std::vector<Event> batch;
  std::size_t batch_bytes = 0;
  auto flush = [&] {
    if (!batch.empty()) {
      deliver(batch);
      batch.clear();
      batch_bytes = 0;
    }
  };
  for (Item& item : turn) {
    if (item.task) {
      flush();
      item.task();
    } else {
      batch_bytes += item.event.first.size() + item.event.second.size();
      batch.push_back(std::move(item.event));
      // Checked after adding, so the last event may carry a batch past the byte limit.
      if (batch.size() == kMaxEventsPerBatch || batch_bytes >= kMaxBatchPayloadBytes) {
        flush();
      }
    }
  }
  flush();
  {
    std::lock_guard lock(mutex_);
    --draining_;
  }
  return more;
}

void MainLoopQueue::close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Destroyed outside the lock: a task's captures may post again.
}

bool MainLoopQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace orv
