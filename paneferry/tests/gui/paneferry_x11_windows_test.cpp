// The X11 backend against our GTK test application, on a bare X server and under a window manager (openbox).
// Each test runs in its own Xvfb and session bus (see tests/CMakeLists.txt).
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"
#include "window_manager.h"

#include "input.h"
#include "roots.h"
#include "test_paths.h"
#include "x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;
using testing_support::window_manager_announced;

// Before any other Xlib call of the process, the test's own included.
[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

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

void check_listing_and_focus(bool with_window_manager) {
  X11Desktop desktop;
  char const* display = std::getenv("DISPLAY");
  ASSERT_TRUE(desktop.available()) << "cannot open DISPLAY " << (display != nullptr ? display : "(unset)");
  HelperContext context(desktop);
  // Window listing needs no accessibility bridge; without it the application starts faster under load.
  Child app_a({PANEFERRY_TESTAPP, "--title", "Paneferry A", "--open-dialog"}, ChildOptions{.env = {"NO_AT_BRIDGE=1"}});
  Child app_b({PANEFERRY_TESTAPP, "--title", "Paneferry B"}, ChildOptions{.env = {"NO_AT_BRIDGE=1"}});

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

  // Focus a window that does not have the foreground, then ask again. A window manager may still be moving the
  // focus to the windows just mapped: wait until the foreground has stayed put for half a second first.
  auto settled_foreground = desktop.foreground_window();
  auto settled_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    auto const now_foreground = desktop.foreground_window();
    if (now_foreground != settled_foreground) {
      settled_foreground = now_foreground;
      settled_since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - settled_since >= 500ms;
  }));
  Json const target = relisted.main_b["windowId"].get<WindowHandle>() == settled_foreground ? relisted.dialog_a : relisted.main_b;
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

  if (!with_window_manager) {
    return;  // minimizing is the window manager's work
  }
  // A minimized window stays listed, as minimized and not on screen, under its number.
  Display* connection = nullptr;
  ASSERT_TRUE(wait_until([&] { return (connection = XOpenDisplay(nullptr)) != nullptr; }, 5s));
  XIconifyWindow(connection, static_cast<Window>(relisted.main_b["windowId"].get<WindowHandle>()), DefaultScreen(connection));
  XSync(connection, False);
  XCloseDisplay(connection);
  Listed minimized;
  EXPECT_TRUE(wait_until([&] {
    auto listing = list_roots(context, Json::object());
    minimized = listing ? find_windows(*listing, app_a.pid(), app_b.pid()) : Listed{};
    return !minimized.main_b.is_null() && minimized.main_b["isMinimized"] == true;
  })) << minimized.main_b;
  EXPECT_EQ(minimized.main_b["isOnscreen"], false);
  EXPECT_EQ(minimized.main_b["rootRef"], listed.main_b["rootRef"]);
}

TEST(PaneferryX11Windows, BareXServer) {
  ASSERT_TRUE(X11Desktop().available());
  ASSERT_FALSE(window_manager_announced());
  check_listing_and_focus(false);
}

TEST(PaneferryX11Windows, UnderOpenbox) {
  Child openbox({"openbox", "--sm-disable"});
  ASSERT_TRUE(wait_until(window_manager_announced)) << "openbox did not start";
  {
    // Without clients the window manager's list is empty, and so is the listing (its own windows are not
    // roots) once it has published that list.
    X11Desktop desktop;
    HelperContext context(desktop);
    Json roots;
    EXPECT_TRUE(wait_until([&] {
      auto const listing = list_roots(context, Json::object());
      roots = listing ? (*listing)["roots"] : Json();
      return roots == Json::array();
    }, 10s)) << roots;
  }
  check_listing_and_focus(true);
}

// A window read by one thread while another destroys it: the server answers each of the read's requests on its
// own, so the destroy can land between any two of them. Whatever the moment, the facts are those of the whole
// window or those of none; never a mix (a popup menu's title without its type would be taken for a plain
// window, and a window-event thread would remember it so when it closes).
TEST(PaneferryX11Windows, AWindowDestroyedWhileItIsReadIsReadWholeOrNotAtAll) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  Display* connection = nullptr;
  ASSERT_TRUE(wait_until([&] { return (connection = XOpenDisplay(nullptr)) != nullptr; }, 5s));
  Window const root = DefaultRootWindow(connection);
  Atom const net_name = XInternAtom(connection, "_NET_WM_NAME", False);
  Atom const utf8 = XInternAtom(connection, "UTF8_STRING", False);
  Atom const net_pid = XInternAtom(connection, "_NET_WM_PID", False);
  Atom const net_type = XInternAtom(connection, "_NET_WM_WINDOW_TYPE", False);
  Atom const popup_menu = XInternAtom(connection, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  Window const owner = XCreateSimpleWindow(connection, root, 0, 0, 200, 200, 0, 0, 0);
  std::string const title = "Paneferry Torn";
  unsigned long const pid = static_cast<unsigned long>(::getpid());
  auto const make_popup = [&] {
    Window const popup = XCreateSimpleWindow(connection, root, 10, 10, 120, 60, 0, 0, 0);
    XChangeProperty(connection, popup, net_name, utf8, 8, PropModeReplace, reinterpret_cast<unsigned char const*>(title.data()),
                    static_cast<int>(title.size()));
    XClassHint hint{const_cast<char*>("torn"), const_cast<char*>("Paneferry-torn")};
    XSetClassHint(connection, popup, &hint);
    XChangeProperty(connection, popup, net_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(&pid), 1);
    XChangeProperty(connection, popup, net_type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char const*>(&popup_menu), 1);
    XSetTransientForHint(connection, popup, owner);
    XMapWindow(connection, popup);
    XSync(connection, False);
    return popup;
  };
  auto const whole = [&](WindowFacts const& facts) {
    return facts.title == title && facts.class_name == "Paneferry-torn" && facts.pid == pid &&
           facts.type_hint == WindowTypeHint::menu && facts.has_owner;
  };
  auto const none = [](WindowFacts const& facts) {
    return facts.title.empty() && facts.class_name.empty() && facts.pid == 0 && facts.type_hint == WindowTypeHint::none &&
           !facts.has_owner && !facts.visible;
  };

  // One reading thread, and so one connection, for every round, as the window-event thread has.
  std::mutex mutex;
  std::condition_variable_any changed;
  Window asked = 0;
  bool reading = false;
  std::optional<WindowFacts> answer;
  std::jthread reader([&](std::stop_token stop) {
    std::unique_lock lock(mutex);
    while (changed.wait(lock, stop, [&] { return asked != 0; })) {
      Window const window = std::exchange(asked, 0);
      reading = true;
      changed.notify_all();
      lock.unlock();
      WindowFacts facts = desktop.window_facts(window);
      lock.lock();
      answer = std::move(facts);
      changed.notify_all();
    }
  });
  auto const read_destroyed_after = [&](Window popup, std::chrono::nanoseconds delay) -> std::optional<WindowFacts> {
    std::unique_lock lock(mutex);
    asked = popup;
    reading = false;
    answer.reset();
    changed.notify_all();
    if (!changed.wait_for(lock, 5s, [&] { return reading; })) {
      return std::nullopt;
    }
    lock.unlock();
    auto const until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    XDestroyWindow(connection, popup);
    XFlush(connection);
    lock.lock();
    if (!changed.wait_for(lock, 5s, [&] { return answer.has_value(); })) {
      return std::nullopt;
    }
    return answer;
  };

  // How long a whole read takes here (this thread's connection opened first), then destroys spread over twice
  // that, from before the first request to after the last.
  (void)desktop.window_facts(owner);
  std::chrono::nanoseconds longest{0};
  for (int i = 0; i < 5; ++i) {
    Window const popup = make_popup();
    auto const started = std::chrono::steady_clock::now();
    WindowFacts const facts = desktop.window_facts(popup);
    longest = std::max<std::chrono::nanoseconds>(longest, std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(whole(facts)) << "title '" << facts.title << "', class '" << facts.class_name << "', pid " << facts.pid;
    XDestroyWindow(connection, popup);
  }
  constexpr int kRounds = 300;
  int read_whole = 0;
  int read_none = 0;
  std::vector<std::string> torn;
  for (int round = 0; round < kRounds; ++round) {
    auto const facts = read_destroyed_after(make_popup(), 2 * longest * round / kRounds);
    ASSERT_TRUE(facts) << "the reading thread did not answer in round " << round;
    if (whole(*facts)) {
      ++read_whole;
    } else if (none(*facts)) {
      ++read_none;
    } else {
      torn.push_back(fmt::format("round {}: visible {}, title '{}', class '{}', pid {}, menu {}, owner {}", round, facts->visible,
                                 facts->title, facts->class_name, facts->pid, facts->type_hint == WindowTypeHint::menu,
                                 facts->has_owner));
    }
  }
  EXPECT_EQ(torn, std::vector<std::string>{})
      << torn.size() << " torn, " << read_whole << " whole and " << read_none << " gone of " << kRounds;
  XDestroyWindow(connection, owner);
  XCloseDisplay(connection);
}

// The centre of a widget from the test application's "geometry ID X Y WIDTH HEIGHT" line.
Json centre_of(std::string const& geometry_line) {
  std::istringstream fields(geometry_line);
  std::string word, id;
  int x = 0, y = 0, width = 0, height = 0;
  fields >> word >> id >> x >> y >> width >> height;
  return Json{{"resolvedPoint", {{"x", x + width / 2.0}, {"y", y + height / 2.0}}}};
}

TEST(PaneferryX11Input, ClicksTypesAndPressesKeysInTheTestApplication) {
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Input"}, ChildOptions{.env = {"NO_AT_BRIDGE=1"}, .piped = true});
  std::string const button = app.read_line("geometry press-me ");
  std::string const entry = app.read_line("geometry entry-name ");
  ASSERT_FALSE(button.empty() || entry.empty()) << "the test application reported no geometry";

  Json main_window;
  ASSERT_TRUE(wait_until([&] {
    auto listing = list_roots(context, Json{{"pid", app.pid()}});
    main_window = listing && !(*listing)["roots"].empty() ? (*listing)["roots"][0] : Json();
    return !main_window.is_null();
  }));
  ASSERT_TRUE(ensure_foreground(desktop, main_window["windowId"].get<WindowHandle>()));

  ASSERT_TRUE(perform_input_action(desktop, "click", Json::object(), centre_of(button), "coordinates"));
  EXPECT_EQ(app.read_line("clicked "), "clicked press-me");

  // A click into the entry, Control+A, then the text: a Latin-1 letter and an emoji no key of the layout types.
  auto const typed = perform_input_action(desktop, "setText", Json{{"text", "h\u00e9 \U0001F600"}}, centre_of(entry), "coordinates");
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_FALSE(app.read_line("changed entry-name h\u00e9 \U0001F600").empty());

  // Punctuation by name goes through the layout: the selected text becomes one period.
  ASSERT_TRUE(perform_input_action(desktop, "keypress", Json{{"keys", {"ctrl", "a"}}}, Json::object(), "coordinates"));
  ASSERT_TRUE(perform_input_action(desktop, "keypress", Json{{"keys", {"."}}}, Json::object(), "coordinates"));
  EXPECT_FALSE(app.read_line("changed entry-name .").empty());
}

}  // namespace
}  // namespace pf
