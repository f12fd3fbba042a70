// The X11 backend against our GTK test application, on a bare X server and under a window manager (openbox).
// Each test runs in its own Xvfb and session bus (see tests/CMakeLists.txt).
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "roots.h"
#include "x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pf {
namespace {

using namespace std::chrono_literals;

// Before any other Xlib call of the process, the test's own included.
[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

// A child process ended by its pid when the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& arg : argv) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& entry : extra_env) {
      env.push_back(entry.data());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
      env.push_back(*entry);
    }
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Generous: the machines these run on can be loaded many times over.
bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds timeout = 60s) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool window_manager_announced() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;  // a busy server may refuse now and then: the callers poll
  }
  Atom const check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
  bool const announced = data != nullptr && count == 1;
  if (data != nullptr) {
    XFree(data);
  }
  XCloseDisplay(display);
  return announced;
}

struct Listed {
  Json main_a, dialog_a, main_b;
  bool complete() const { return !main_a.is_null() && !dialog_a.is_null() && !main_b.is_null(); }
};

Listed find_windows(Json const& listing, pid_t a, pid_t b) {
  Listed found;
  for (auto const& record : listing["roots"]) {
    if (record["pid"] == a && record["title"] == "Paneferry A") {
      found.main_a = record;
    } else if (record["pid"] == a && record["title"] == "Paneferry Dialog") {
      found.dialog_a = record;
    } else if (record["pid"] == b && record["title"] == "Paneferry B") {
      found.main_b = record;
    }
  }
  return found;
}

void check_listing_and_focus() {
  X11Desktop desktop;
  char const* display = std::getenv("DISPLAY");
  ASSERT_TRUE(desktop.available()) << "cannot open DISPLAY " << (display != nullptr ? display : "(unset)");
  HelperContext context(desktop);
  // Window listing needs no accessibility bridge; without it the application starts faster under load.
  Child app_a({PANEFERRY_TESTAPP, "--title", "Paneferry A", "--open-dialog"}, {"NO_AT_BRIDGE=1"});
  Child app_b({PANEFERRY_TESTAPP, "--title", "Paneferry B"}, {"NO_AT_BRIDGE=1"});

  Listed listed;
  ASSERT_TRUE(wait_until([&] {
    auto listing = list_roots(context, Json::object());
    listed = listing ? find_windows(*listing, app_a.pid(), app_b.pid()) : Listed{};
    return listed.complete();
  })) << "the test application's windows were not listed";

  for (Json const* main : {&listed.main_a, &listed.main_b}) {
    EXPECT_EQ((*main)["kind"], "window") << *main;
    EXPECT_EQ((*main)["isModal"], false) << *main;
    EXPECT_EQ((*main)["subrole"], "Paneferry-testapp") << *main;
    EXPECT_EQ((*main)["appName"], "paneferry-testapp") << *main;
    EXPECT_EQ((*main)["processName"], "paneferry-testapp") << *main;
    EXPECT_EQ((*main)["isMinimized"], false) << *main;
    EXPECT_GE((*main)["bounds"]["width"].get<int>(), 480) << *main;
  }
  EXPECT_EQ(listed.dialog_a["kind"], "dialog") << listed.dialog_a;
  EXPECT_EQ(listed.dialog_a["isModal"], true) << listed.dialog_a;
  EXPECT_EQ(listed.dialog_a["role"], "Window");

  // The same windows keep their numbers from one listing to the next.
  auto const again = list_roots(context, Json::object());
  ASSERT_TRUE(again);
  Listed const relisted = find_windows(*again, app_a.pid(), app_b.pid());
  ASSERT_TRUE(relisted.complete());
  EXPECT_EQ(relisted.main_a["rootRef"], listed.main_a["rootRef"]);
  EXPECT_EQ(relisted.dialog_a["rootRef"], listed.dialog_a["rootRef"]);
  EXPECT_EQ(relisted.main_b["rootRef"], listed.main_b["rootRef"]);

  // Focus a window that does not have the foreground, then ask again.
  Json const target = relisted.main_b["isFocused"] == true ? relisted.dialog_a : relisted.main_b;
  auto const focused = focus_window(context, Json{{"rootRef", target["rootRef"]}});
  ASSERT_TRUE(focused) << focused.error().message;
  EXPECT_EQ(*focused, (Json{{"focused", true}, {"alreadyFocused", false}}));
  EXPECT_TRUE(wait_until([&] { return desktop.foreground_window() == target["windowId"].get<WindowHandle>(); }));
  auto const listing = list_roots(context, Json::object());
  ASSERT_TRUE(listing);
  for (auto const& record : (*listing)["roots"]) {
    EXPECT_EQ(record["isFocused"], record["windowId"] == target["windowId"]) << record;
  }
  auto const second = focus_window(context, Json{{"windowRef", target["rootRef"]}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Json{{"focused", true}, {"alreadyFocused", true}}));
}

TEST(PaneferryX11Windows, BareXServer) {
  ASSERT_TRUE(X11Desktop().available());
  ASSERT_FALSE(window_manager_announced());
  check_listing_and_focus();
}

TEST(PaneferryX11Windows, UnderOpenbox) {
  Child openbox({"openbox", "--sm-disable"});
  ASSERT_TRUE(wait_until(window_manager_announced)) << "openbox did not start";
  check_listing_and_focus();
}

}  // namespace
}  // namespace pf
