#pragma once

#include "changes.h"
#include "x11_desktop.h"

#include <atomic>
#include <future>
#include <thread>

namespace pf {

// The thread that records windows appearing, closing and taking the focus into a change store, on an X
// connection of its own. It stops and is joined when this object ends, so it must end before the desktop and
// the store it feeds.
class WindowEventThread {
 public:
  // Returns once the thread listens or after a few seconds; `listening()` says which. A thread still
  // connecting records once it listens; without a display nothing is ever recorded and root deltas come from
  // polling alone.
  WindowEventThread(X11Desktop& desktop, WindowChangeStore& store);
  ~WindowEventThread();
  WindowEventThread(WindowEventThread const&) = delete;
  WindowEventThread& operator=(WindowEventThread const&) = delete;

  bool listening() const { return listening_; }

 private:
  std::promise<bool> started_;
  std::atomic<bool> stopping_{false};
  int wake_ = -1;  // an eventfd written once to stop the thread
  std::thread thread_;
  bool listening_ = false;
};

}  // namespace pf
