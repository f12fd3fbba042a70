#pragma once

#include "desktop.h"
#include "poisonable.h"
#include "protocol.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

namespace pf {

enum class WindowChange { appeared, closed, focused };

// One window change as the window-event thread saw it. `facts` is what the window answered when it appeared
// or took the focus; a closing window is gone and answers nothing, so its pid may be 0.
struct WindowEvent {
  WindowChange change = WindowChange::appeared;
  WindowHandle window = 0;
  std::uint32_t pid = 0;
  WindowFacts facts{};
};

// The windows that appeared, closed or took the focus, numbered in the order they were recorded. The newest
// 256 changes are kept; readers take copies of those of one process after a cursor.
class WindowChangeStore {
 public:
  static constexpr std::size_t kMaxChanges = 256;

  void record(WindowEvent const& event);
  // The number of the newest change recorded, 0 before the first.
  std::uint64_t change_cursor() const { return counter_.load(); }
  // Copies of the change records of `pid` numbered after `cursor`, oldest first.
  Json changes_since(std::uint64_t cursor, std::uint32_t pid);
  // Whether the window is remembered from an "appeared" or "focused" change and not closed since.
  bool tracks(WindowHandle window);

 private:
  struct ChangeEntry {
    Json record;
    std::uint64_t number = 0;
    std::uint32_t pid = 0;
  };
  struct Changes {
    std::deque<ChangeEntry> queue;
    std::map<WindowHandle, Json> tracked;
  };
  Poisonable<Changes> changes_;
  std::atomic<std::uint64_t> counter_{0};
};

// The record a window change remembers: kind, title, pid, windowId, isModal and metadata {className, exStyle}.
Json tracked_window_record(WindowHandle window, WindowFacts const& facts);

}  // namespace pf
