#pragma once

#include "desktop.h"
#include "elements.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pf {

// The accessibility tree of X windows through AT-SPI. libatspi is not thread-safe, so every AT-SPI call runs
// on the one thread of this object: an operation is posted to it as one job and the caller waits for it with a
// deadline. Each AT-SPI call is bounded by the library's own timeout, so a hung application fails the call.
class AtspiElements {
 public:
  AtspiElements();
  ~AtspiElements();
  AtspiElements(AtspiElements const&) = delete;
  AtspiElements& operator=(AtspiElements const&) = delete;

  // Runs `work` on a session rooted at the application window of `facts` (its process, name and extents).
  // Fails with "ElementFromHandle: {}" when the window has no accessible counterpart.
  ElementResult<void> with_window(WindowFacts const& facts, std::function<void(ElementSession&)> const& work,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  struct Job;
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The outline role of an AT-SPI role number.
std::string atspi_role_name(int role);

}  // namespace pf
