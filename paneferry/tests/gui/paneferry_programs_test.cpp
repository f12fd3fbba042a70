// Everyday Debian programs driven through the helper program's line protocol alone, as the computer-use
// extension drives them: requests written to its standard input, answers read from its standard output.
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"
#include "window_manager.h"

#include "protocol.h"
#include "test_paths.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;
using testing_support::window_manager_announced;

// The helper program on pipes; `call` answers the whole response line as JSON.
class Helper {
 public:
  Helper() : child_({PANEFERRY_PROGRAM}, ChildOptions{.piped = true}) {}

  Json call(std::string const& cmd, Json args, std::chrono::milliseconds timeout = 120s) {
    std::string const id = "r" + std::to_string(++next_);
    Json const request = {{"protocolVersion", 4}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    if (!child_.send(request.dump())) {
      return Json{{"ok", false}, {"error", {{"message", "the helper's input is closed"}}}};
    }
    std::string const line = child_.read_line(R"({"protocolVersion":4,"id":")" + id + "\"", timeout);
    if (line.empty()) {
      return Json{{"ok", false}, {"error", {{"message", "no answer from the helper"}}}};
    }
    return Json::parse(line);
  }
  // The result, or the error object when the request failed.
  Json result(std::string const& cmd, Json args, std::chrono::milliseconds timeout = 120s) {
    Json response = call(cmd, std::move(args), timeout);
    return response.value("ok", false) ? response["result"] : response["error"];
  }

  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  int next_ = 0;
};

// A folder of the test's own, removed at its end, which the programs take as their home.
struct Home {
  std::filesystem::path path;
  Home() {
    char pattern[] = "/tmp/pf-programs-XXXXXX";
    path = ::mkdtemp(pattern) != nullptr ? pattern : "";
    for (auto const& [name, folder] : {std::pair{"HOME", "home"}, std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
                                       std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_STATE_HOME", "state"}}) {
      std::filesystem::create_directories(path / folder);
      ::setenv(name, (path / folder).c_str(), 1);
    }
    ::setenv("GTK_USE_PORTAL", "0", 1);
  }
  ~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A session as the tests need it: openbox, the helper, and the helper's accessibility switched on.
struct Session {
  Home home;
  Child openbox{{"openbox", "--sm-disable"}};
  Helper helper;

  Session() {
    EXPECT_TRUE(wait_until(window_manager_announced, 60s, 100ms)) << "openbox did not start";
    EXPECT_EQ(helper.result("diagnostics", Json::object()).value("accessibility", false), true);
  }

  // The first window root of the process, once it is listed (and titled with `title` when one is given).
  Json root_of(pid_t pid, std::string const& title = {}, std::chrono::milliseconds timeout = 120s) {
    Json found;
    wait_until([&] {
      Json const listing = helper.result("listRoots", Json::object());
      for (Json const& root : listing.value("roots", Json::array())) {
        if (root.value("pid", 0) == pid && root.value("title", std::string()).find(title) != std::string::npos) {
          found = root;
          return true;
        }
      }
      return false;
    }, timeout, 200ms);
    return found;
  }

  Json look(Json const& root) { return helper.result("look", {{"rootRef", root["rootRef"]}, {"includeImage", false}}); }

  // Looks until one shows a node that `matches`; the last look (null without one).
  Json look_until(Json const& root, std::function<bool(Json const&)> const& matches, std::chrono::milliseconds timeout = 90s) {
    Json last;
    wait_until([&] {
      last = look(root);
      return last.contains("outline") && find(last["outline"], matches) != nullptr;
    }, timeout, 200ms);
    return last;
  }

  // The first node of a look's outline that `matches`; null when the look has no outline or no such node.
  static Json const* in_outline(Json const& look, std::function<bool(Json const&)> const& matches) {
    return look.is_object() && look.contains("outline") ? find(look["outline"], matches) : nullptr;
  }

  static Json const* find(Json const& node, std::function<bool(Json const&)> const& matches) {
    if (matches(node)) {
      return &node;
    }
    if (auto const children = node.find("children"); children != node.end() && children->is_array()) {
      for (Json const& child : *children) {
        if (Json const* hit = find(child, matches)) {
          return hit;
        }
      }
    }
    return nullptr;
  }

  Json act(Json const& look, std::string const& ref, std::string const& action, Json params = Json::object(), bool delta = false) {
    // The foreground policy, as the extension asks for actions that may need raw input.
    Json args = {{"lookId", look["lookId"]}, {"action", action}, {"target", {{"ref", ref}}}, {"params", std::move(params)},
                 {"policy", "foreground"}};
    if (!delta) {
      args["deferRootDelta"] = true;
    }
    return helper.result("act", args);
  }

  // The element's whole text once it equals `expected`, else the last read.
  std::string read_until(Json const& look, std::string const& ref, std::string const& expected) {
    std::string text;
    wait_until([&] {
      text = helper.result("uiaReadText", {{"lookId", look["lookId"]}, {"elementRef", ref}}).value("text", std::string("<unread>"));
      return text == expected;
    }, 30s, 200ms);
    return text;
  }
};

auto role_is(std::string role) {
  return [role = std::move(role)](Json const& node) { return node.value("role", "") == role; };
}
auto titled(std::string prefix, std::string role = {}) {
  return [prefix = std::move(prefix), role = std::move(role)](Json const& node) {
    return node.value("title", "").starts_with(prefix) && (role.empty() || node.value("role", "") == role);
  };
}

// A GTK 3 editor with a menu bar: its text view lies past hundreds of closed menu items, which the walk no
// longer spends its budget on; two typed lines arrive with their break; the File menu opens by a press.
TEST(PaneferryPrograms, MousepadTypesLinesAndOpensItsFileMenu) {
  Session session;
  Child app({"mousepad"});
  Json const root = session.root_of(app.pid(), "Mousepad");
  ASSERT_TRUE(root.is_object()) << "mousepad showed no window";

  Json look = session.look_until(root, role_is("edit"));
  Json const* view = Session::in_outline(look, role_is("edit"));
  ASSERT_NE(view, nullptr) << look;
  std::string const view_ref = (*view)["ref"];

  Json const clicked = session.act(look, view_ref, "click");
  ASSERT_TRUE(clicked.contains("outcome")) << clicked;
  Json const typed = session.act(look, view_ref, "typeText", {{"text", "alpha line\nbeta line"}});
  ASSERT_TRUE(typed.contains("outcome")) << typed;
  EXPECT_EQ(session.read_until(look, view_ref, "alpha line\nbeta line"), "alpha line\nbeta line");

  Json const* file = Session::find(look["outline"], titled("File"));
  ASSERT_NE(file, nullptr) << look;
  Json const pressed = session.act(look, (*file)["ref"], "press");
  EXPECT_EQ(pressed.value("outcome", ""), "worked") << pressed;
  Json const open = session.look_until(root, titled("Save As"));
  EXPECT_NE(Session::in_outline(open, titled("Save As")), nullptr) << open;
}

// A GTK 4 calculator: every element is found (GTK 4 marks only its windows SHOWING), placed on the window
// (its extents are relative to the window), and its buttons pressed by reference compute 7 x 6.
TEST(PaneferryPrograms, GnomeCalculatorMultipliesByElementPresses) {
  Session session;
  Child app({"gnome-calculator"});
  Json const root = session.root_of(app.pid(), "Calculator");
  ASSERT_TRUE(root.is_object()) << "gnome-calculator showed no window";

  ASSERT_NE(Session::in_outline(session.look_until(root, titled("=", "button")), titled("=", "button")), nullptr);
  // The window may have grown since it was first listed: the frame of a fresh listing.
  Json const look = session.look(session.root_of(app.pid(), "Calculator"));
  ASSERT_NE(Session::in_outline(look, titled("=", "button")), nullptr) << look;
  double const frame_w = look["window"]["framePoints"]["w"];
  double const frame_h = look["window"]["framePoints"]["h"];
  for (char const* key : {"7", "×", "6", "="}) {
    Json const* button = Session::find(look["outline"], titled(key, "button"));
    ASSERT_NE(button, nullptr) << key;
    // Inside the window's frame: GTK 4's window-relative extents are placed at the window's origin.
    Json const& rect = (*button)["rect"];
    EXPECT_GE(rect["x"].get<double>(), 0) << *button;
    EXPECT_GE(rect["y"].get<double>(), 0) << *button;
    EXPECT_LE(rect["x"].get<double>() + rect["w"].get<double>(), frame_w) << *button;
    EXPECT_LE(rect["y"].get<double>() + rect["h"].get<double>(), frame_h) << *button;
    Json const pressed = session.act(look, (*button)["ref"], "press");
    EXPECT_TRUE(pressed.contains("outcome")) << key << ": " << pressed;
  }
  Json found;
  wait_until([&] {
    found = session.helper.result("uiaWaitFor", {{"windowId", root["windowId"]}, {"value", "42"}, {"timeoutMs", 2000}});
    return found.value("found", false);
  }, 60s, 200ms);
  EXPECT_EQ(found.value("found", false), true) << found;
}

// Dialogs: an editable text takes a set text and typed text with their line breaks exactly; a question
// answered by a press closes, the act's root delta says so, and the closed dialog can no longer be focused.
TEST(PaneferryPrograms, ZenityTakesTextWithLineBreaksAndClosesWhenAnswered) {
  Session session;
  {
    Child notes({"zenity", "--text-info", "--editable", "--title", "Paneferry Notes"});
    Json const root = session.root_of(notes.pid(), "Paneferry Notes");
    ASSERT_TRUE(root.is_object()) << "zenity showed no text window";
    Json const look = session.look_until(root, role_is("edit"));
    Json const* text = Session::in_outline(look, role_is("edit"));
    ASSERT_NE(text, nullptr) << look;
    std::string const ref = (*text)["ref"];

    Json const set = session.act(look, ref, "setText", {{"text", "first line\nsecond line"}});
    EXPECT_EQ(set.value("outcome", ""), "worked") << set;
    EXPECT_EQ(session.read_until(look, ref, "first line\nsecond line"), "first line\nsecond line");

    ASSERT_TRUE(session.act(look, ref, "click").contains("outcome"));
    ASSERT_TRUE(session.act(look, ref, "keypress", {{"keys", Json::array({"ctrl", "end"})}}).contains("outcome"));
    ASSERT_TRUE(session.act(look, ref, "typeText", {{"text", "\nthird\tcolumn\r\nfourth"}}).contains("outcome"));
    EXPECT_EQ(session.read_until(look, ref, "first line\nsecond line\nthird\tcolumn\nfourth"),
              "first line\nsecond line\nthird\tcolumn\nfourth");
  }

  Child question({"zenity", "--question", "--title", "Paneferry Question", "--text", "Go on?"});
  Json const root = session.root_of(question.pid(), "Paneferry Question");
  ASSERT_TRUE(root.is_object()) << "zenity showed no question";
  Json const look = session.look_until(root, titled("Yes", "button"));
  Json const* yes = Session::in_outline(look, titled("Yes", "button"));
  ASSERT_NE(yes, nullptr) << look;
  Json const answered = session.act(look, (*yes)["ref"], "press", Json::object(), true);
  bool closed = false;
  for (Json const& change : answered.value("rootDelta", Json::array())) {
    closed = closed || (change.value("change", "") == "closed" && change.value("title", "") == "Paneferry Question");
  }
  EXPECT_TRUE(closed) << answered;
  EXPECT_TRUE(wait_until([&] { return question.exited(); }, 30s));
  EXPECT_EQ(session.helper.result("focusWindow", {{"rootRef", root["rootRef"]}}), (Json{{"focused", false}, {"alreadyFocused", false}}));
}

// A browser exposes its page only while the session's accessibility is on, which the helper switches on at
// its start: the page's headings and button are elements, and the button is pressed by reference.
TEST(PaneferryPrograms, ChromiumShowsALocalPageAndPressesItsButton) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "chromium is not installed";
  }
  Session session;
  std::filesystem::path const page = session.home.path / "page.html";
  std::ofstream(page) << "<!doctype html><title>Paneferry Page</title><h1>Paneferry Heading</h1><h2>Second Heading</h2>"
                         "<button onclick=\"document.getElementById('state').textContent='Pressed now'\">Press here</button>"
                         "<p id=state>Waiting</p>";
  std::vector<std::string> argv = {"chromium", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--password-store=basic", "--user-data-dir=" + (session.home.path / "profile").string()};
  if (::geteuid() == 0) {
    argv.emplace_back("--no-sandbox");
  }
  argv.push_back("file://" + page.string());
  Child browser(argv);
  Json const root = session.root_of(browser.pid(), "Paneferry Page", 180s);
  ASSERT_TRUE(root.is_object()) << "chromium showed no page";

  Json const look = session.look_until(root, titled("Press here", "button"), 180s);
  ASSERT_NE(Session::in_outline(look, titled("Press here", "button")), nullptr) << look;
  EXPECT_NE(Session::find(look["outline"], titled("Paneferry Heading")), nullptr);
  EXPECT_NE(Session::find(look["outline"], titled("Second Heading")), nullptr);
  Json const pressed = session.act(look, (*Session::find(look["outline"], titled("Press here", "button")))["ref"], "press");
  EXPECT_TRUE(pressed.contains("outcome")) << pressed;
  Json const after = session.look_until(root, titled("Pressed now"), 60s);
  EXPECT_NE(Session::in_outline(after, titled("Pressed now")), nullptr) << after;
}

// No session bus and no accessibility bus: diagnostics says elements cannot be read, a look answers the
// window without elements, and the helper goes on answering.
TEST(PaneferryPrograms, WithoutAnyBusTheHelperLooksWithoutElementsAndLives) {
  Helper helper;
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Alone"}, ChildOptions{.env = {"NO_AT_BRIDGE=1"}, .piped = true});
  ASSERT_FALSE(app.read_line("geometry press-me ").empty()) << "the test application did not come up";
  EXPECT_EQ(helper.result("diagnostics", Json::object()).value("accessibility", true), false);
  Json root;
  ASSERT_TRUE(wait_until([&] {
    for (Json const& r : helper.result("listRoots", Json::object()).value("roots", Json::array())) {
      if (r.value("pid", 0) == app.pid()) {
        root = r;
        return true;
      }
    }
    return false;
  }, 60s, 100ms));
  for (bool image : {false, true}) {
    Json const look = helper.result("look", {{"rootRef", root["rootRef"]}, {"includeImage", image}});
    ASSERT_TRUE(look.contains("outline")) << look;
    EXPECT_EQ(look["outline"].value("children", Json::array()), Json::array());
    EXPECT_EQ(look.contains("image"), image);
  }
  Json const waited = helper.result("uiaWaitFor", {{"windowId", root["windowId"]}, {"text", "press"}, {"timeoutMs", 100}});
  EXPECT_EQ(waited.value("code", ""), "internal_error") << waited;
  EXPECT_EQ(helper.result("diagnostics", Json::object()).value("os", ""), "linux");
}

}  // namespace
}  // namespace pf
