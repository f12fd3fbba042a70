#include "host/main_loop_queue.h"

#include <algorithm>
#include <iterator>

namespace orv {

void MainLoopQueue::post_task(std::function<void()> task) { push(Item{std::move(task), {}}); }

void MainLoopQueue::post_event(std::string name, std::string payload) {
  push(Item{{}, Event(std::move(name), std::move(payload))});
}

void MainLoopQueue::push(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    items_.push_back(std::move(item));
    wake = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  if (wake) {
    wake_();
  }
}

bool MainLoopQueue::drain(Deliver const& deliver) {
  std::vector<Item> turn;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    std::size_t const count = std::min(items_.size(), kMaxItemsPerTurn);
    turn.reserve(count);
    std::move(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count), std::back_inserter(turn));
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
    more = !items_.empty();
    drain_scheduled_ = more;
  }
  std::vector<Event> batch;
  auto flush = [&] {
    if (!batch.empty()) {
      deliver(batch);
      batch.clear();
    }
  };
  for (Item& item : turn) {
    if (item.task) {
      flush();
      item.task();
    } else {
      batch.push_back(std::move(item.event));
      if (batch.size() == kMaxEventsPerBatch) {
        flush();
      }
    }
  }
  flush();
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
