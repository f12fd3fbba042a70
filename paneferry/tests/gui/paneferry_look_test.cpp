// look, uiaReadText and uiaWaitFor against the test application under Xvfb, through the whole helper: the
// capture by the Composite extension, the tree by AT-SPI, the input by XTest.
#include <gtest/gtest.h>  // before Xlib, whose None and Bool macros it would trip over

#include "child_process.h"
#include "window_manager.h"

#include "../unit/observation_helpers.h"
#include "capture.h"
#include "helper.h"
#include "input.h"
#include "test_paths.h"
#include "x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pf {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::wait_until;
using testing_support::window_manager_announced;
using testing_support::decode_png_base64;
using testing_support::find_outline_node;

[[maybe_unused]] bool const x11_threads_ready = (prepare_x11_threads(), true);

Json call(HelperContext& context, char const* cmd, Json args) {
  HelperResponse const response = dispatch_helper_request(context, Request{4, "t", cmd, std::move(args)});
  if (!response.ok) {
    return Json{{"error", response.error->message}, {"code", std::string(error_code_name(response.error->code))}};
  }
  return response.result;
}

// The listed root of `pid` whose kind is `kind`; null when there is none.
Json root_of(HelperContext& context, std::uint32_t pid, std::string const& kind) {
  Json const listing = call(context, "listRoots", Json::object());
  for (Json const& root : listing.value("roots", Json::array())) {
    if (root["pid"] == pid && root["kind"] == kind) {
      return root;
    }
  }
  return nullptr;
}

std::size_t bright_pixels(std::vector<std::uint8_t> const& rgba) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    count += (rgba[i] > 7 || rgba[i + 1] > 7 || rgba[i + 2] > 7) ? 1 : 0;
  }
  return count;
}

// An undecorated pure red window over the rectangle, kept above the others.
class RedCover {
 public:
  RedCover(int x, int y, int w, int h) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) {
      return;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xFF0000;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~RedCover() {
    if (display_ != nullptr) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }

 private:
  Display* display_;
  Window window_ = 0;
};

std::size_t red_pixels(std::vector<std::uint8_t> const& rgba) {
  std::size_t red = 0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    red += (rgba[i] > 0xF0 && rgba[i + 1] < 0x10 && rgba[i + 2] < 0x10) ? 1 : 0;
  }
  return red;
}

// A child held stopped (SIGSTOP) while this lives: it answers and paints nothing until it goes on.
class HeldStopped {
 public:
  explicit HeldStopped(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    // The signal takes effect when the child is next scheduled; /proc tells when it has.
    EXPECT_TRUE(wait_until([&] {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto const close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
    }, 10s, 5ms));
  }
  ~HeldStopped() { ::kill(pid_, SIGCONT); }
  HeldStopped(HeldStopped const&) = delete;
  HeldStopped& operator=(HeldStopped const&) = delete;

 private:
  pid_t pid_;
};

// The window's own picture as opaque RGBA, none when the X11 backend gives none.
std::optional<std::vector<std::uint8_t>> window_picture(X11Desktop& desktop, WindowHandle window) {
  auto const rect = desktop.capture_rect(window);
  if (!rect) {
    return std::nullopt;
  }
  auto picture = desktop.print_window(window, *rect);
  if (!picture) {
    return std::nullopt;
  }
  bgra_to_opaque_rgba(picture->bgra);
  return std::move(picture->bgra);
}

// Looks at the running test application, reads its entry and waits on its dialog.
// `type` types into the entry first; otherwise the entry is read empty.
void check_look(X11Desktop& desktop, HelperContext& context, Child& app, bool type) {
  Json root;
  ASSERT_TRUE(wait_until([&] { return !(root = root_of(context, app.pid(), "window")).is_null(); }, 60s, 100ms));
  std::string const root_ref = root["rootRef"];

  // The application registers with the accessibility bus a little after its window maps.
  Json look;
  ASSERT_TRUE(wait_until([&] {
    look = call(context, "look", {{"rootRef", root_ref}});
    return look.contains("outline") && find_outline_node(look["outline"], "Press me") != nullptr;
  }, 60s, 100ms)) << look.dump().substr(0, 2000);
  EXPECT_EQ(look["window"]["rootRef"], root_ref);
  Json const& frame = look["window"]["framePoints"];
  auto const png = decode_png_base64(look["image"]["jpegBase64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, frame["w"].get<double>());
  EXPECT_EQ(png->height, frame["h"].get<double>());
  EXPECT_GT(bright_pixels(png->rgba), png->rgba.size() / 8);  // a painted window, not a black one
  for (std::size_t i = 3; i < png->rgba.size(); i += 4) {
    ASSERT_EQ(png->rgba[i], 0xFF) << i;
  }
  EXPECT_EQ(look["image"]["width"], frame["w"]);
  EXPECT_EQ(look["outline"]["children"].size(), 1U);  // the window's own element holds the rest

  {
    // Covered by another window, the look still shows the application, while the screen shows the cover.
    int const x = static_cast<int>(frame["x"].get<double>());
    int const y = static_cast<int>(frame["y"].get<double>());
    int const w = static_cast<int>(frame["w"].get<double>());
    int const h = static_cast<int>(frame["h"].get<double>());
    RedCover cover(x, y, w, h);
    auto const screen = desktop.read_screen_area(WindowBounds{x + w / 2, y + h / 2, 1, 1});
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ((std::vector<std::uint8_t>(screen->bgra.begin(), screen->bgra.begin() + 3)), (std::vector<std::uint8_t>{0, 0, 0xFF}));
    Json const covered = call(context, "screenshot", {{"rootRef", root_ref}, {"maxDimension", 200}});
    auto const covered_png = decode_png_base64(covered["image"]["jpegBase64"].get<std::string>());
    ASSERT_TRUE(covered_png.has_value());
    EXPECT_EQ(std::max(covered_png->width, covered_png->height), 200U);
    EXPECT_LT(red_pixels(covered_png->rgba), covered_png->rgba.size() / 4 / 20) << "the cover shows through the window's own picture";
  }

  // Typed text is read back through the look's reference; the password field is refused.
  Json const entry_look = call(context, "look", {{"rootRef", root_ref}, {"includeImage", false}});
  std::string entry_ref;
  std::string password_ref;
  Json entry_rect;
  std::function<void(Json const&)> find_entries = [&](Json const& node) {
    if (node.value("identifier", "") == "entry-name") {
      entry_ref = node["ref"];
      entry_rect = node["rect"];
    }
    if (node.value("identifier", "") == "entry-password") {
      password_ref = node["ref"];
    }
    for (Json const& child : node.value("children", Json::array())) {
      find_entries(child);
    }
  };
  find_entries(entry_look["outline"]);
  ASSERT_FALSE(entry_ref.empty());
  // Without an image the outline is in frame coordinates: the entry's middle on the screen.
  Json const& origin = entry_look["window"]["framePoints"];
  ScreenPoint const middle{static_cast<std::int32_t>(origin["x"].get<double>() + entry_rect["x"].get<double>() + entry_rect["w"].get<double>() / 2),
                           static_cast<std::int32_t>(origin["y"].get<double>() + entry_rect["y"].get<double>() + entry_rect["h"].get<double>() / 2)};
  std::string const typed = type ? "Grace Hopper" : "";
  if (type) {
    ASSERT_TRUE(click_at(desktop, middle, "left"));
    ASSERT_TRUE(type_unicode_text(desktop, typed));
    ASSERT_EQ(app.read_line("changed entry-name Grace Hopper"), "changed entry-name Grace Hopper");
  }
  EXPECT_EQ(call(context, "uiaReadText", {{"lookId", entry_look["lookId"]}, {"elementRef", entry_ref}}),
            (Json{{"text", typed}, {"offset", 0}, {"limit", 4096}, {"totalChars", typed.size()}, {"hasMore", false}}));
  EXPECT_EQ(call(context, "uiaReadText", {{"lookId", entry_look["lookId"]}, {"elementRef", password_ref}})["code"],
            "secure_text_unreadable");

  // The dialog's button is found once the application opens it, and is gone once it closes.
  ASSERT_TRUE(app.command("open-dialog"));
  Json dialog;
  ASSERT_TRUE(wait_until([&] { return !(dialog = root_of(context, app.pid(), "dialog")).is_null(); }, 60s, 100ms));
  Json const found = call(context, "uiaWaitFor", {{"windowId", dialog["windowId"]}, {"role", "button"}, {"text", "ok"}, {"timeoutMs", 30000}});
  EXPECT_EQ(found["found"], true) << found;
  EXPECT_EQ(found["gone"], nullptr);
  ASSERT_TRUE(app.command("close-dialog"));
  ASSERT_TRUE(wait_until([&] { return root_of(context, app.pid(), "dialog").is_null(); }, 60s, 100ms));
  Json const gone = call(context, "uiaWaitFor", {{"pid", app.pid()}, {"role", "button"}, {"text", "ok"}, {"gone", true}});
  EXPECT_EQ(gone["found"], true) << gone;
  EXPECT_EQ(gone["gone"], true);
  // Watching the closed window itself ends in the extraction's failure, not in a claim that it is gone.
  EXPECT_EQ(call(context, "uiaWaitFor", {{"windowId", dialog["windowId"]}, {"text", "ok"}, {"gone", true}})["code"], "internal_error");
}

TEST(PaneferryLook, BareXServer) {
  ASSERT_FALSE(window_manager_announced());
  X11Desktop desktop;
  ASSERT_TRUE(desktop.available());
  HelperContext context(desktop);
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Look"}, ChildOptions{.piped = true});
  ASSERT_FALSE(app.read_line("geometry entry-name ").empty()) << "the test application did not come up";
  check_look(desktop, context, app, true);
}

// Under a window manager the picture is the frame's, the client inside it. The application starts, and the
// helper after it, under a window covering the whole screen: the windows mapped before the helper paint
// their own pictures again when it starts, so even the first look shows the application and not the cover.
TEST(PaneferryLook, UnderOpenboxWithAWindowMappedBeforeTheHelper) {
  Child openbox({"openbox", "--sm-disable"});
  ASSERT_TRUE(wait_until(window_manager_announced, 60s, 100ms)) << "openbox did not start";
  auto cover = std::make_unique<RedCover>(0, 0, 1600, 1000);
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Look"}, ChildOptions{.piped = true});
  ASSERT_FALSE(app.read_line("geometry entry-name ").empty()) << "the test application did not come up";
  X11Desktop desktop;
  HelperContext context(desktop);
  Json root;
  ASSERT_TRUE(wait_until([&] { return !(root = root_of(context, app.pid(), "window")).is_null(); }, 60s, 100ms));
  Json look;
  ASSERT_TRUE(wait_until([&] {
    look = call(context, "look", {{"rootRef", root["rootRef"]}});
    return look.contains("outline") && find_outline_node(look["outline"], "Press me") != nullptr;
  }, 60s, 100ms));
  auto const png = decode_png_base64(look["image"]["jpegBase64"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, look["window"]["framePoints"]["w"].get<double>());
  EXPECT_LT(red_pixels(png->rgba), png->rgba.size() / 4 / 20);
  EXPECT_GT(bright_pixels(png->rgba), png->rgba.size() / 8);
  cover.reset();
  // Typing is left to the case without a window manager: under openbox XTest's keys sometimes never reach the
  // focused entry, which is input's business, not the look's.
  check_look(desktop, context, app, false);
}

// A window mapped before the helper whose client is busy when the helper starts: its picture holds the cover's
// pixels until the client paints again. A capture waits for that paint, and one that does not come in time
// leaves the window to the screen, once: the next capture does not wait again, and the window's own picture
// is used as soon as the client has painted.
TEST(PaneferryLook, UnderOpenboxAWindowBusyWhenTheHelperStartsIsWaitedFor) {
  Child openbox({"openbox", "--sm-disable"});
  ASSERT_TRUE(wait_until(window_manager_announced, 60s, 100ms)) << "openbox did not start";
  RedCover cover(0, 0, 1600, 1000);
  Child app({PANEFERRY_TESTAPP, "--title", "Paneferry Look"}, ChildOptions{.piped = true});
  ASSERT_FALSE(app.read_line("geometry entry-name ").empty()) << "the test application did not come up";
  auto const root_for = [&](HelperContext& context) {
    Json root;
    EXPECT_TRUE(wait_until([&] { return !(root = root_of(context, app.pid(), "window")).is_null(); }, 60s, 100ms));
    return root;
  };

  {
    // Busy for a moment: the look that came meanwhile shows the application.
    HeldStopped const held(app.pid());
    X11Desktop desktop;
    HelperContext context(desktop);
    Json const root = root_for(context);
    ASSERT_FALSE(root.is_null());
    std::thread resume([pid = app.pid()] {
      std::this_thread::sleep_for(300ms);
      ::kill(pid, SIGCONT);
    });
    Json const shot = call(context, "screenshot", {{"rootRef", root["rootRef"]}});
    resume.join();
    ASSERT_TRUE(shot.contains("image")) << shot.dump().substr(0, 2000);
    auto const png = decode_png_base64(shot["image"]["jpegBase64"].get<std::string>());
    ASSERT_TRUE(png.has_value());
    EXPECT_LT(red_pixels(png->rgba), png->rgba.size() / 4 / 20) << "the cover's pixels passed for the window's";
    EXPECT_GT(bright_pixels(png->rgba), png->rgba.size() / 8);
  }

  {
    // Busy for longer than a capture waits.
    auto held = std::make_unique<HeldStopped>(app.pid());
    X11Desktop desktop;
    HelperContext context(desktop);
    Json const root = root_for(context);
    ASSERT_FALSE(root.is_null());
    auto const window = root["windowId"].get<WindowHandle>();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(window_picture(desktop, window).has_value()) << "a picture the client never painted";
    auto const first = std::chrono::steady_clock::now() - started;
    EXPECT_GE(first, X11Desktop::kFirstPaintWait);
    EXPECT_LT(first, X11Desktop::kFirstPaintWait + 30s);
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(window_picture(desktop, window).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, X11Desktop::kFirstPaintWait) << "the capture waited again";

    held.reset();
    std::optional<std::vector<std::uint8_t>> picture;
    ASSERT_TRUE(wait_until([&] { return (picture = window_picture(desktop, window)).has_value(); }, 60s, 50ms))
        << "the window's own picture was not used once its client painted";
    EXPECT_LT(red_pixels(*picture), picture->size() / 4 / 20);
    EXPECT_GT(bright_pixels(*picture), picture->size() / 8);
  }
}

}  // namespace
}  // namespace pf
