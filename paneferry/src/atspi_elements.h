#pragma once

#include "desktop.h"
#include "elements.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <thread>

struct _GDBusConnection;

namespace pf {

// How a toolkit's accessible objects are read.
struct ToolkitRules {
  // Whether SHOWING says that an element is on screen; otherwise VISIBLE alone does.
  bool showing_marks_visibility = true;
  // Whether extents are relative to the window whatever coordinate type is asked for.
  bool window_relative_extents = false;
  // Whether the application's cache (org.a11y.atspi.Cache) holds the tree its children lists give, so that a
  // walk may take it from there.
  bool cache_holds_tree = false;
};

// The rules of an application's toolkit, from its name and version as AT-SPI reports them.
ToolkitRules toolkit_rules(std::string_view toolkit_name, std::string_view toolkit_version);

// What a session knows of the window it reads besides its tree: the toolkit, and the screen position of the
// window's content (its X window's origin, inside any frame the client draws itself).
// The position of a window's content on the screen, as X reports it: the X window's origin and size, and
// whether the client named the frame it draws itself (`_GTK_FRAME_EXTENTS`, already added to the origin).
struct ContentOrigin {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool framed = false;
};

struct WindowContext {
  std::string toolkit_name;
  ToolkitRules rules;
  ContentOrigin origin;
};

// What `with_window` answers when the window went away while the operation read it.
inline constexpr char kWindowVanished[] = "ElementFromHandle: the window vanished (0x00000000)";

// The accessibility tree of X windows through AT-SPI. libatspi is not thread-safe, so every AT-SPI call runs
// on the one thread of this object: an operation is posted to it as one job and the caller waits for it with a
// deadline. Each AT-SPI call is bounded by the library's own timeout, so a hung application fails the call.
class AtspiElements {
 public:
  // Starts the backend thread, which first looks for the accessibility bus: libatspi ends the process when it
  // is asked anything without one, so nothing is asked of it unless the bus answered. Where it does, the
  // session's accessibility is switched on (org.a11y.Status IsEnabled), as assistive programs do: browsers
  // expose their trees only then.
  AtspiElements();
  ~AtspiElements();
  AtspiElements(AtspiElements const&) = delete;
  AtspiElements& operator=(AtspiElements const&) = delete;

  // Whether elements can be read: the bus answered and libatspi connected to it. Waits for the start,
  // `wait` at most (false while it is still going on).
  bool usable(std::chrono::milliseconds wait);

  // Runs `work` on a session rooted at the application window of `facts` (its process, name and extents).
  // Fails with "ElementFromHandle: {}" when the window has no accessible counterpart or there is no bus, and
  // with `kWindowVanished` when a walk of the session found it gone.
  ElementResult<void> with_window(WindowFacts const& facts, ContentOrigin origin, std::function<void(ElementSession&)> const& work,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  struct Job;
  void run();

  ::_GDBusConnection* bus_ = nullptr;  // the backend thread's own connection to the accessibility bus
  std::unique_ptr<struct PeerConnections> peers_;  // direct connections to applications, on the backend thread
  std::promise<bool> started_promise_;
  std::shared_future<bool> started_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The outline role of an AT-SPI role number.
std::string atspi_role_name(int role);

}  // namespace pf
