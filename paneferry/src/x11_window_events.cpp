#include "x11_window_events.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace pf {
namespace {

constexpr long kMaxListedWindows = 1 << 16;
constexpr std::chrono::seconds kStartDeadline{5};
constexpr int kOpenAttempts = 8;
constexpr std::chrono::milliseconds kOpenPause{50};

struct Atoms {
  Atom supporting_check = 0;
  Atom client_list = 0;
  Atom active_window = 0;
};

std::optional<std::vector<Window>> window_list(Display* display, Window window, Atom name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, kMaxListedWindows, False, XA_WINDOW, &type, &format, &count, &remaining, &data) !=
          Success ||
      type != XA_WINDOW || format != 32) {
    if (data != nullptr) {
      XFree(data);
    }
    return std::nullopt;
  }
  auto const* values = reinterpret_cast<unsigned long const*>(data);
  std::vector<Window> windows(values, values + count);
  XFree(data);
  return windows;
}

class WindowEventLoop {
 public:
  WindowEventLoop(X11Desktop& desktop, WindowChangeStore& store, Display* display)
      : desktop_(desktop), store_(store), display_(display), root_(DefaultRootWindow(display)) {
    atoms_.supporting_check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    atoms_.client_list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    atoms_.active_window = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  }

  void listen() {
    XSelectInput(display_, root_, SubstructureNotifyMask | PropertyChangeMask);
    refresh_ewmh();
    if (ewmh_) {
      if (auto const active = window_list(display_, root_, atoms_.active_window); active && !active->empty()) {
        active_ = active->front();
      }
    }
    XSync(display_, False);
  }

  // Handles events until `wake` becomes readable or the connection breaks.
  void run(int wake) {
    std::array<pollfd, 2> waits{pollfd{ConnectionNumber(display_), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    while (true) {
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        handle(event);
      }
      if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) {
        return;
      }
      if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return;
      }
    }
  }

 private:
  // A window manager that names its clients: the root's children are then its frames.
  void refresh_ewmh() {
    auto const check = window_list(display_, root_, atoms_.supporting_check);
    bool ewmh = false;
    if (check && !check->empty() && check->front() != 0) {
      auto const self = window_list(display_, check->front(), atoms_.supporting_check);
      ewmh = self && !self->empty() && self->front() == check->front();
    }
    if (ewmh && !ewmh_) {
      clients_ = client_set();
      for (Window const client : clients_) {
        watch(client);
      }
    } else if (!ewmh) {
      watch_root_children();
    }
    ewmh_ = ewmh;
  }

  // Without a window manager the top-levels are the root's children: their focus changes reach us from now on.
  void watch_root_children() {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root_, &root, &parent, &children, &count) == 0) {
      return;
    }
    for (unsigned int i = 0; i < count; ++i) {
      watch(children[i]);
    }
    XFree(children);
  }

  std::set<Window> client_set() {
    auto const list = window_list(display_, root_, atoms_.client_list);
    return list ? std::set<Window>(list->begin(), list->end()) : std::set<Window>{};
  }

  // Its focus, mapping and destruction reach this connection from now on.
  void watch(Window window) { XSelectInput(display_, window, FocusChangeMask | StructureNotifyMask); }

  void appeared(Window window, WindowChange change = WindowChange::appeared) {
    WindowFacts const facts = desktop_.window_facts(window);
    store_.record(WindowEvent{change, window, facts.pid, facts});
  }

  // A destroyed window answers nothing: the store then falls back on what it remembers of it.
  void closed(Window window, bool still_exists) {
    std::uint32_t pid = 0;
    if (still_exists) {
      pid = desktop_.window_pid(window).value_or(0);
    }
    store_.record(WindowEvent{WindowChange::closed, window, pid, {}});
  }

  // Minimizing unmaps a window on this platform but hides nothing: the listing keeps iconic windows.
  bool iconified(Window window) { return desktop_.window_facts(window).minimized; }

  void handle(XEvent const& event) {
    switch (event.type) {
      case PropertyNotify:
        if (event.xproperty.window != root_) {
          return;
        }
        if (event.xproperty.atom == atoms_.supporting_check) {
          refresh_ewmh();
        } else if (ewmh_ && event.xproperty.atom == atoms_.client_list) {
          client_list_changed();
        } else if (ewmh_ && event.xproperty.atom == atoms_.active_window) {
          auto const active = window_list(display_, root_, atoms_.active_window);
          Window const now = active && !active->empty() ? active->front() : 0;
          if (now != 0 && now != active_) {
            appeared(now, WindowChange::focused);
          }
          active_ = now;
        }
        return;
      case CreateNotify:
        // A client is born a child of the root and only later moved into its frame: watch it from birth, so
        // that a window living too briefly to enter the window manager's list is still seen.
        if (ewmh_ && event.xcreatewindow.parent == root_ && !event.xcreatewindow.override_redirect) {
          watch(event.xcreatewindow.window);
          born_.insert(event.xcreatewindow.window);
        }
        return;
      case MapNotify:
        if (ewmh_ ? top_level_client(event.xmap.window) && event.xmap.event == event.xmap.window
                  : event.xmap.event == root_) {
          watch(event.xmap.window);
          appeared(event.xmap.window);
        }
        return;
      case UnmapNotify:
        if (event.xunmap.send_event) {
          return;  // the withdrawal notice that repeats a real unmap
        }
        if (ewmh_ ? top_level_client(event.xunmap.window) && event.xunmap.event == event.xunmap.window
                  : event.xunmap.event == root_) {
          if (!iconified(event.xunmap.window)) {
            closed(event.xunmap.window, true);
          }
        }
        return;
      case DestroyNotify:
        // Under a window manager one destroy can come twice (to the window and, if still a child of the root, to
        // the root): the first one that finds it in `born_` reports it.
        if (ewmh_ ? born_.erase(event.xdestroywindow.window) > 0 : event.xdestroywindow.event == root_) {
          closed(event.xdestroywindow.window, false);
        }
        return;
      case FocusIn:
        if (!ewmh_ && event.xfocus.detail != NotifyInferior && event.xfocus.detail != NotifyPointer &&
            event.xfocus.window != root_) {
          appeared(event.xfocus.window, WindowChange::focused);
        }
        return;
      default:
        return;
    }
  }

  bool top_level_client(Window window) const { return clients_.contains(window) || born_.contains(window); }

  // Clients already seen through their own map or unmap are not reported twice.
  void client_list_changed() {
    std::set<Window> now = client_set();
    for (Window const client : now) {
      if (!clients_.contains(client)) {
        watch(client);
        if (!store_.tracks(client)) {
          appeared(client);
        }
      }
    }
    for (Window const client : clients_) {
      if (!now.contains(client) && store_.tracks(client)) {
        closed(client, false);
      }
    }
    clients_ = std::move(now);
  }

  X11Desktop& desktop_;
  WindowChangeStore& store_;
  Display* display_;
  Window root_;
  Atoms atoms_;
  bool ewmh_ = false;
  std::set<Window> clients_;
  std::set<Window> born_;  // non-override-redirect children the root had, until they are destroyed
  Window active_ = 0;
};

}  // namespace

WindowEventThread::WindowEventThread(X11Desktop& desktop, WindowChangeStore& store)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_ < 0) {
    return;
  }
  std::future<bool> ready = started_.get_future();
  thread_ = std::thread([this, &desktop, &store] {
    // A busy server refuses a connection now and then: try a few times before going without events.
    Display* display = nullptr;
    for (int attempt = 0; attempt < kOpenAttempts && display == nullptr && !stopping_; ++attempt) {
      if (attempt > 0) {
        std::this_thread::sleep_for(kOpenPause);
      }
      display = XOpenDisplay(nullptr);
    }
    if (display == nullptr) {
      started_.set_value(false);
      return;
    }
    {
      WindowEventLoop loop(desktop, store, display);
      loop.listen();
      started_.set_value(true);
      loop.run(wake_);
    }
    XCloseDisplay(display);
  });
  listening_ = ready.wait_for(kStartDeadline) == std::future_status::ready && ready.get();
}

WindowEventThread::~WindowEventThread() {
  if (thread_.joinable()) {
    stopping_ = true;
    std::uint64_t const one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

}  // namespace pf
